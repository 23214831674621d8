// What both programs refuse of the files they are given, one table per
// refusal: a folder as src, and a dst that takes no bytes at all.
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "testutil.h"

namespace {

const std::string pwline = faultpw + "\n";

// Fills the folder at path with entries until its own size is at least 200
// bytes, what encrypt's size test wants of a file.
void growfolder(const scratch& s, const std::string& name) {
    struct stat st {};
    for (int n = 0; n < 400 && stat(s.path(name).c_str(), &st) == 0 && st.st_size < 200; n++) {
        s.put(name + "/a-rather-long-entry-name-" + std::to_string(n), "");
    }
    ASSERT_GE(st.st_size, 200);
}

struct foldercase {
    const char* what;
    bool encrypt;
    bool big; // large enough to pass encrypt's size test were it a file
};

// A folder is refused when it is opened, as a file that cannot be read,
// before its size is taken and before dst is made.
TEST(Refusals, SrcIsAFolder) {
    const foldercase cases[] = {
        {"encrypt, an empty folder", true, false},
        {"decrypt, an empty folder", false, false},
        {"encrypt, a folder big enough to pass the size test", true, true},
        {"decrypt, a folder of as many bytes", false, true},
    };
    for (const foldercase& c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        std::filesystem::create_directory(s.path("d"));
        if (c.big) {
            growfolder(s, "d");
        }
        runresult r = runprog(c.encrypt ? encryptbin() : decryptbin(), {"d", "b"}, pwline, s.dir);
        EXPECT_EQ(r.out, "\nd");
        EXPECT_EQ(r.err, folderrefused());
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(s.exists("b"));
    }
}

struct devicecase {
    const char* what;
    bool encrypt;
    std::function<std::string()> src;
};

// A device that takes no bytes (/dev/full) ends the run with the system's
// text and status 255, before any block is shown, and src is left as it was.
TEST(Refusals, DstTakesNoBytes) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no /dev/full";
    }
    const devicecase cases[] = {
        {"encrypt, random bytes with filler", true, [] { return randstring(1000000, 5); }},
        {"decrypt, random bytes with filler", false,
         [] { return encryptrun(randstring(100000, 3), pwline); }},
        {"encrypt, 100 whole pages", true, [] { return awkwardbytes(1000000, 21); }},
        {"decrypt, 100 whole pages", false,
         [] { return encryptwith(awkwardbytes(1000000, 21), 100, 100); }},
    };
    for (const devicecase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = c.src();
        scratch s;
        s.put("a", src);
        runresult r =
            runprog(c.encrypt ? encryptbin() : decryptbin(), {"a", "/dev/full"}, pwline, s.dir);
        EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out.find("Finished"), std::string::npos) << "a block shown";
        EXPECT_TRUE(s.get("a") == src);
    }
}

} // namespace
