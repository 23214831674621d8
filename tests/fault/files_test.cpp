// The files of both programs: what they refuse of the files they are given,
// one table per refusal (a folder as src, a dst that takes no bytes at all,
// src and dst that are one file through a link), and files that fail or go
// away, and signals: each failure gives its message and a non-zero status,
// and src is left byte for byte as it was. Names, an existing dst and a new
// one are in tests/e2e/files_test.cpp; a missing src, dst in a missing folder
// and the same name twice in tests/e2e/console_test.cpp; races and second
// runs in guard_test.cpp.
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

// One program's side of a run on a file: the program, its src and what a
// whole run of it writes to dst.
struct side {
    const char* name;
    bool encrypt;
    std::string prog;
    std::string src;
    std::string whole;
};

// Both sides for the file plain: encrypt on plain, and decrypt on the file
// that encrypt makes of it under faultpw.
std::vector<side> bothsides(const std::string& plain) {
    const std::string enc = encryptrun(plain, faultpw + "\n");
    return {
        {.name = "encrypt", .encrypt = true, .prog = encryptbin(), .src = plain, .whole = enc},
        {.name = "decrypt", .encrypt = false, .prog = decryptbin(), .src = enc, .whole = plain}};
}

TEST(Failures, ASrcWhoseReadFails) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no /proc/self/mem";
    }
    // Reading the start of a process's own memory fails with an I/O error.
    scratch s;
    runresult r = runprog(decryptbin(), {"/proc/self/mem", "b"}, faultpw + "\n", s.dir);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/proc/self/mem: Input/output error\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(s.get("b"), "");
}

// Guards against a src that cannot be read taken for an empty one, or a dst
// made for it. Root reads a file of mode 000 all the same: as root, the
// programs run as nobody, from a copy in the scratch folder, which nobody
// may use.
TEST(Failures, SrcWithoutReadPermission) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the file modes are set by POSIX calls, which Windows files have not";
    }
    const bool root = geteuid() == 0;
    for (const side& c : bothsides(awkwardbytes(300, 3))) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.src);
        ASSERT_EQ(chmod(s.path("a").c_str(), 0), 0);
        std::string prog = c.prog;
        runopts o;
        if (root) {
            ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
            prog = reachablecopy(prog, s.dir, "prog");
            o.asuser = 65534; // nobody
        }
        runresult r = runprog(prog, {"a", "b"}, faultpw + "\n", s.dir, o);
        EXPECT_EQ(r.out, "\na");
        EXPECT_EQ(r.err, " : Permission denied\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(s.exists("b"));
        ASSERT_EQ(chmod(s.path("a").c_str(), 0600), 0);
        EXPECT_TRUE(s.get("a") == c.src);
    }
}

TEST(Failures, SrcRemovedDuringTheDialogueIsStillReadWhole) {
    // The open file is what counts: removing its name while the program waits
    // for the password changes nothing that it writes.
    const std::string plain = awkwardbytes(25000, 4);
    for (const side& c : bothsides(plain)) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.src);
        runopts o;
        o.when = msg_prompt;
        o.holdinput = true;
        o.act = [&](pid_t) { std::filesystem::remove(s.path("a")); };
        runresult r = runprog(c.prog, {"a", "b"}, faultpw + "\n", s.dir, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(s.exists("a"));
        if (c.encrypt) {
            s.put("b2", s.get("b"));
            runresult d = runprog(decryptbin(), {"b2", "c"}, faultpw + "\n", s.dir);
            EXPECT_EQ(d.status, 0);
            EXPECT_TRUE(s.get("c") == plain);
        } else {
            EXPECT_TRUE(s.get("b") == plain);
        }
    }
}

TEST(Failures, KillInTheMiddleLeavesSrcAndAPrefixOfTheBlocks) {
    // 10,000,000 bytes are 1,000 pages of 100 x 100; both programs are killed
    // after block 30 and must have left src as it was, and in dst nothing but
    // the start of what a whole run writes. Standard output is a pipe of 4 KiB
    // read in small pieces: a program blocked on it is ahead of the kill by at
    // most the progress lines that fit in it and the blocks its slots hold,
    // far fewer than 1,000 even for decrypt, whose console text is only its
    // progress lines, on a busy machine.
    for (const side& c : bothsides(awkwardbytes(10000000, 5))) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.src);
        runopts o;
        o.when = progress(30);
        o.act = [](pid_t pid) { kill(pid, SIGKILL); };
        o.outpipe = 4096;
        o.outchunk = 64;
        runresult r = runprog(c.prog, {"a", "b"}, faultpw + "\n", s.dir, o);
        EXPECT_EQ(r.status, -SIGKILL);
        EXPECT_TRUE(s.get("a") == c.src) << "src changed";
        std::string left = s.get("b");
        EXPECT_LT(left.size(), c.whole.size());
        EXPECT_TRUE(c.whole.compare(0, left.size(), left) == 0) << "dst is not a prefix";
    }
}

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

struct linkcase {
    const char* what;
    bool encrypt;
    bool hard;
    const char* link;   // the link's name in the scratch folder
    const char* target; // what a symbolic link holds
};

// Guards against one file taken for two because its names differ: src and dst
// that are one file through a hard or a symbolic link, in either order, are
// refused as the same file and src is left as it was.
TEST(Refusals, SameFileThroughLinks) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the links are made by POSIX calls, which a Windows system has not";
    }
    const std::string plain = randstring(5000, 3);
    const std::string enc = encryptrun(awkwardbytes(5000, 1), pwline);
    const linkcase cases[] = {
        {"encrypt, hard link", true, true, "l", "a"},
        {"encrypt, symbolic link", true, false, "l", "a"},
        {"decrypt, hard link in a folder", false, true, "d/l", "../a"},
        {"decrypt, symbolic link in a folder", false, false, "d/l", "../a"},
    };
    for (const linkcase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& src = c.encrypt ? plain : enc;
        scratch s;
        s.put("a", src);
        std::filesystem::create_directory(s.path("d"));
        if (c.hard) {
            ASSERT_EQ(link(s.path("a").c_str(), s.path(c.link).c_str()), 0);
        } else {
            ASSERT_EQ(symlink(c.target, s.path(c.link).c_str()), 0);
        }
        for (const auto& args : {std::vector<std::string>{"a", c.link}, {c.link, "a"}}) {
            runresult r = runprog(c.encrypt ? encryptbin() : decryptbin(), args, pwline, s.dir);
            EXPECT_EQ(r.out, msgline(msg_samefile));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(s.get("a") == src);
        }
    }
}

} // namespace
