// File names as the programs get them from the command line: beyond ASCII,
// with spaces, quotes and backslashes. On Windows the arguments come from the
// wide command line and the files are opened by their wide names, so these
// are the names that a wrong conversion or splitting would change.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

// The names in a scratch folder.
std::set<std::string> entries(const scratch& s) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.dir)) {
        const std::u8string n = e.path().filename().u8string();
        names.insert(std::string(n.begin(), n.end()));
    }
    return names;
}

TEST(Names, FilesNamedBeyondAsciiRoundTrip) {
    struct namecase {
        const char* what;
        std::string src;
        std::string enc;
        std::string out;
    };
    // clang-format off
    const namecase cases[] = {
        {.what = "Latin letters with marks", .src = "gr\xc3\xbc\xc3\x9f" "e.bin",
         .enc = "gr\xc3\xbc\xc3\x9f" "e.enc", .out = "gr\xc3\xbc\xc3\x9f" "e.out"},
        {.what = "Cyrillic", .src = "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.bin",
         .enc = "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.enc",
         .out = "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.out"},
        {.what = "CJK with spaces", .src = "\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e.txt",
         .enc = "\xe6\x9a\x97 \xe5\x8f\xb7.enc", .out = "\xe5\x85\x83 \xe3\x81\xae.txt"},
        {.what = "beyond 16 bits", .src = "\xf0\x9f\x98\x80.bin",
         .enc = "\xf0\x9f\x98\x80\xf0\x9f\x98\x80.enc", .out = "\xf0\x9f\x98\x80 back.bin"},
    };
    // clang-format on
    for (const namecase& c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        const std::string plain = awkwardbytes(5000, 17);
        s.put(c.src, plain);
        runresult e = runprog(encryptbin(), {c.src, c.enc}, pw, s.dir);
        EXPECT_EQ(e.status, 0) << e.out << e.err;
        EXPECT_EQ(e.err, "");
        runresult d = runprog(decryptbin(), {c.enc, c.out}, pw, s.dir);
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        EXPECT_EQ(d.err, "");
        // Exactly these three files, under these very names.
        EXPECT_EQ(entries(s), (std::set<std::string>{c.src, c.enc, c.out}));
        EXPECT_TRUE(s.get(c.out) == plain);
    }
}

TEST(Names, AMissingSrcIsReportedByTheNameAsGiven) {
    // clang-format off
    const std::string names[] = {
        "\xd0\xbd\xd0\xb5\xd1\x82.bin",  // Cyrillic
        "two words",
        "with \"quotes\" inside",
        "trailing backslash\\",
        "back\\\\\"slashes\\\" before quotes",
        "",                               // an empty argument is still one
    };
    // clang-format on
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const std::string& prog : {encryptbin(), decryptbin()}) {
            scratch s;
            runresult r = runprog(prog, {name, "b"}, pw, s.dir);
            EXPECT_EQ(r.out, "\n" + name);
            EXPECT_EQ(r.err, " : No such file or directory\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(s.exists("b"));
        }
    }
}

} // namespace
