// The files of a run as real runs of both programs: names as the programs get
// them from the command line, beyond ASCII, with spaces, quotes and
// backslashes (on Windows the arguments come from the wide command line and
// the files are opened by their wide names, so these are the names that a
// wrong conversion or splitting would change); an existing dst left as it was
// by every failure before the run commits to writing it, and replaced whole by
// a run that ends well; a new dst made with the permission bits of src. What
// both programs refuse of their files, and how they fail on files that fail,
// is in tests/fault/files_test.cpp; dst and src in races and under second
// runs in tests/fault/guard_test.cpp.
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>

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

// The bytes of a dst that exists before the run: longer than some outputs.
const std::string olddst = randstring(30000, 77);

// The permission bits of a file, with the setuid, setgid and sticky bits.
unsigned modeof(const scratch& s, const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
    return static_cast<unsigned>(st.st_mode) & 07777U;
}

// A failure before the run commits, with what it prints and what it leaves
// in a dst that the run creates.
struct early {
    const char* name;
    bool enc;
    std::string src;
    std::string input;
    std::string out;
    std::string newdst; // what a dst that did not exist holds afterwards
};

TEST(ExistingDst, EveryFailureBeforeTheCommitLeavesItAsItWas) {
    const std::string plain = randstring(300, 1);
    const std::string enc = encryptrun(plain, pw);
    const std::string start = startup(300, 27, 12, 300);
    const std::string toolong = std::string(101, 'x') + "\n";
    // clang-format off
    const early cases[] = {
        {.name = "encrypt, src too small", .enc = true, .src = randstring(199, 2), .input = pw,
         .out = "The input file size is 199\n" + msgline(msg_toosmall), .newdst = ""},
        {.name = "encrypt, password too long", .enc = true, .src = plain, .input = toolong,
         .out = start + msg_prompt + "\n" + msgline(msg_toolong), .newdst = "2,27,12,"},
        {.name = "encrypt, end of input at the prompt", .enc = true, .src = plain, .input = "",
         .out = start + msg_prompt + "\n" + msgline(msg_nopassword), .newdst = "2,27,12,"},
        {.name = "decrypt, damaged header", .enc = false, .src = "2,1,9,", .input = pw,
         .out = msgline(msg_badheader), .newdst = ""},
        {.name = "decrypt, other version", .enc = false, .src = "1,24,9,", .input = pw,
         .out = msgline(msg_version), .newdst = ""},
        {.name = "decrypt, arguments swapped: a plain file as src", .enc = false, .src = plain,
         .input = pw, .out = msgline(msg_version), .newdst = ""},
        {.name = "decrypt, password too long", .enc = false, .src = enc, .input = toolong,
         .out = std::string(msg_prompt) + "\n" + msgline(msg_toolong), .newdst = ""},
        {.name = "decrypt, end of input at the prompt", .enc = false, .src = enc, .input = "",
         .out = std::string(msg_prompt) + "\n" + msgline(msg_nopassword), .newdst = ""},
    };
    // clang-format on
    for (const early& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prog = c.enc ? encryptbin() : decryptbin();
        {
            scratch s;
            s.put("a", c.src);
            s.put("b", olddst);
            ASSERT_EQ(chmod(s.path("b").c_str(), 0604), 0);
            runresult r = runprog(prog, {"a", "b"}, c.input, s.dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(s.get("b") == olddst) << "the existing dst changed";
            EXPECT_EQ(modeof(s, "b"), 0604U);
        }
        {
            scratch s;
            s.put("a", c.src);
            runresult r = runprog(prog, {"a", "b"}, c.input, s.dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            ASSERT_TRUE(s.exists("b"));
            EXPECT_EQ(s.get("b"), c.newdst);
        }
    }
}

TEST(ExistingDst, ASuccessfulRunReplacesItWhole) {
    // Outputs shorter and longer than the old dst, so that no old byte stays behind.
    for (std::size_t size : {std::size_t{300}, std::size_t{60000}}) {
        SCOPED_TRACE(size);
        const std::string plain = randstring(size, 3);
        scratch s;
        s.put("a", plain);
        s.put("b", olddst);
        s.put("c", olddst);
        ASSERT_EQ(chmod(s.path("b").c_str(), 0604), 0);
        runresult e = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_TRUE(parsefile(s.get("b")).ok) << "the encrypted file holds more than its records";
        EXPECT_EQ(modeof(s, "b"), 0604U);
        runresult d = runprog(decryptbin(), {"b", "c"}, pw, s.dir);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(s.get("c") == plain);
    }
}

// Guards against a new dst that takes more of src's mode than its permission
// bits, or takes them without the process's mask.
TEST(NewDst, TakesThePermissionBitsOfSrcLessTheUmask) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows files have no permission bits but read-only (see the platform "
                        "layer's tests)";
    }
    struct modecase {
        unsigned srcmode;
        unsigned mask;
        unsigned want;
    };
    const modecase cases[] = {
        {.srcmode = 0600, .mask = 022, .want = 0600},
        {.srcmode = 0644, .mask = 022, .want = 0644},
        {.srcmode = 0640, .mask = 022, .want = 0640},
        {.srcmode = 0644, .mask = 077, .want = 0600},
        {.srcmode = 0666, .mask = 002, .want = 0664},
        // A copy is not a program that runs as src's owner or group, nor a
        // folder's entry that only its owner may remove.
        {.srcmode = 04755, .mask = 022, .want = 0755},
        {.srcmode = 02750, .mask = 022, .want = 0750},
        {.srcmode = 01644, .mask = 022, .want = 0644},
        {.srcmode = 07777, .mask = 0, .want = 0777},
    };
    const std::string plain = randstring(500, 4);
    for (const modecase& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcmode) + " under umask " + std::to_string(c.mask));
        scratch s;
        s.put("a", plain);
        ASSERT_EQ(chmod(s.path("a").c_str(), c.srcmode), 0);
        mode_t before = umask(c.mask);
        runresult e = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
        // Through encrypt and back through decrypt, each dst made from its src.
        runresult d = runprog(decryptbin(), {"b", "c"}, pw, s.dir);
        umask(before);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(modeof(s, "b"), c.want) << "encrypted copy";
        EXPECT_EQ(modeof(s, "c"), c.want) << "restored file";
        EXPECT_TRUE(s.get("c") == plain);
    }
}

} // namespace
