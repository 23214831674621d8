// Failing files and descriptors, and signals, around both programs: each
// failure gives its message and a non-zero status, and src is left byte for
// byte as it was. Cases already covered in tests/e2e: a missing src, dst in a
// missing folder, dst on /dev/full, src a folder (decrypt), same name and
// links (encrypt), closed standard input (decrypt), input ending early.
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"

namespace {

TEST(Failures, DecryptRefusesTheSameFileThroughLinks) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the links are made by POSIX calls, which a Windows system has not";
    }
    const std::string enc = encryptrun(awkwardbytes(5000, 1), faultpw + "\n");
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        scratch s;
        s.put("a", enc);
        std::filesystem::create_directory(s.path("d"));
        if (hard) {
            ASSERT_EQ(link(s.path("a").c_str(), s.path("d/l").c_str()), 0);
        } else {
            ASSERT_EQ(symlink("../a", s.path("d/l").c_str()), 0);
        }
        for (const auto& args : {std::vector<std::string>{"a", "d/l"}, {"d/l", "a"}}) {
            runresult r = runprog(decryptbin(), args, faultpw + "\n", s.dir);
            EXPECT_EQ(r.out, msgline(msg_samefile));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(s.get("a") == enc);
        }
    }
}

TEST(Failures, EncryptWithStandardInputClosed) {
    // Guards against src taking descriptor 0 and its bytes being read as the password.
    const std::string src = awkwardbytes(200, 2);
    scratch s;
    s.put("a", src);
    runresult r = runprog(encryptbin(), {"a", "b"}, "", s.dir, stdinmode::closed);
    EXPECT_EQ(r.out, startup(200, 24, 9, 200) + msg_prompt + "\n" + msgline(msg_nopassword));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.get("a") == src);
    EXPECT_EQ(s.get("b"), "2,24,9,");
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
    const std::string plain = awkwardbytes(300, 3);
    const std::string enc = encryptrun(plain, faultpw + "\n");
    for (bool encside : {true, false}) {
        SCOPED_TRACE(encside ? "encrypt" : "decrypt");
        scratch s;
        const std::string& src = encside ? plain : enc;
        s.put("a", src);
        ASSERT_EQ(chmod(s.path("a").c_str(), 0), 0);
        std::string prog = encside ? encryptbin() : decryptbin();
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
        EXPECT_TRUE(s.get("a") == src);
    }
}

TEST(Failures, SrcRemovedDuringTheDialogueIsStillReadWhole) {
    // The open file is what counts: removing its name while the program waits
    // for the password changes nothing that it writes.
    const std::string plain = awkwardbytes(25000, 4);
    const std::string enc = encryptrun(plain, faultpw + "\n");
    for (bool enc_side : {true, false}) {
        SCOPED_TRACE(enc_side ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", enc_side ? plain : enc);
        runopts o;
        o.when = msg_prompt;
        o.holdinput = true;
        o.act = [&](pid_t) { std::filesystem::remove(s.path("a")); };
        runresult r =
            runprog(enc_side ? encryptbin() : decryptbin(), {"a", "b"}, faultpw + "\n", s.dir, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(s.exists("a"));
        if (enc_side) {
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
    const std::string plain = awkwardbytes(10000000, 5);
    const std::string enc = encryptrun(plain, faultpw + "\n");
    for (bool enc_side : {true, false}) {
        SCOPED_TRACE(enc_side ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", enc_side ? plain : enc);
        runopts o;
        o.when = progress(30);
        o.act = [](pid_t pid) { kill(pid, SIGKILL); };
        o.outpipe = 4096;
        o.outchunk = 64;
        runresult r =
            runprog(enc_side ? encryptbin() : decryptbin(), {"a", "b"}, faultpw + "\n", s.dir, o);
        EXPECT_EQ(r.status, -SIGKILL);
        EXPECT_TRUE(s.get("a") == (enc_side ? plain : enc)) << "src changed";
        std::string left = s.get("b");
        const std::string& whole = enc_side ? enc : plain;
        EXPECT_LT(left.size(), whole.size());
        EXPECT_TRUE(whole.compare(0, left.size(), left) == 0) << "dst is not a prefix";
    }
}

} // namespace
