// Runs of the programs in which one call of the system fails, made so by the
// library failshim that each run loads before the C library: the status of a
// descriptor that cannot be taken at each step that takes one, a dst that
// cannot be emptied, a file system without locks, and memory that runs out
// as the block loop starts its threads.
#include <cerrno>
#include <sched.h>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"
#include "seam.h"

namespace {

const std::string pwline = faultpw + "\n";

// What a failing run leaves of dst.
enum class left {
    untouched, // as it was: no file where there was none
    opened,    // opened and no more: empty where there was none, else as it was
};

struct failcase {
    const char* step;
    bool encside;
    const char* var; // the failshim variable
    int fd;          // src is descriptor 3 of the run, dst 4
    int n;           // the how-manieth call on it fails
    std::string out;
    std::string err;
    int status;
    left dst;
    bool heldonly = false; // the step is taken only for a dst that holds bytes
};

// Guards against a status of src or dst that cannot be taken read as a size of
// 0, a file that is not a folder, the permission bits 0666, or another file
// than the one open: a run takes each file's status once, as it opens it,
// and reads every check of that file from there (its kind, the folder, the
// console and standard input checks, the same-file checks, the bits of a new
// dst, the share or hold), and takes it anew only for src's size once it is
// shared and for dst's bytes once it is held. Each of these ends the run on
// its failure with the system's text (status 1) before dst is touched, and
// so before a new dst gets any bits; and a dst that cannot be emptied at the
// commit ends it with its name and the system's text (status 255), dst as it
// was.
TEST(StatusFails, EveryStepThatTakesOneEndsTheRunOrKeepsDstPrivate) {
    const std::string why = noshim();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = awkwardbytes(300, 91); // one block of 27 x 12
    const std::string enc = encryptrun(plain, pwline);
    const std::string old = "the old bytes of dst";
    const std::string eio = " : Input/output error\n";
    const std::string startencrypt = startup(300, 27, 12, 300) + dialogue();
    const char* fstat = "PAGECRYPT_FAIL_FSTAT";
    const char* empty = "PAGECRYPT_FAIL_FTRUNCATE";
    const failcase cases[] = {
        {"src at its open: its kind, identity and bits", true, fstat, 3, 1, "\na", eio, 1,
         left::untouched},
        {"src's size, once it is shared", true, fstat, 3, 2, "", eio, 1, left::untouched},
        {"dst at its open: its kind and identity", true, fstat, 4, 1, "\nb", eio, 1, left::opened},
        {"dst's bytes, once it is held", true, fstat, 4, 2, "\nb", eio, 1, left::opened},
        {"the emptying of dst", true, empty, 4, 1, startencrypt, "b: Input/output error\n", 255,
         left::untouched, true},
        {"src at its open: its kind, identity and bits", false, fstat, 3, 1, "\na", eio, 1,
         left::untouched},
        {"src's size, once it is shared", false, fstat, 3, 2, "", eio, 1, left::untouched},
        {"dst at its open: its kind and identity", false, fstat, 4, 1, "\nb", eio, 1, left::opened},
        {"dst's bytes, once it is held", false, fstat, 4, 2, "\nb", eio, 1, left::opened},
        {"the emptying of dst", false, empty, 4, 1, dialogue(), "b: Input/output error\n", 255,
         left::untouched, true},
    };
    const mode_t mask = umask(022);
    for (const failcase& c : cases) {
        for (bool held : {false, true}) {
            if (c.heldonly && !held) {
                continue;
            }
            SCOPED_TRACE(std::string(c.encside ? "encrypt, " : "decrypt, ") + c.step +
                         (held ? ", dst with bytes" : ", new dst"));
            scratch s;
            s.put("a", c.encside ? plain : enc);
            ASSERT_EQ(chmod(s.path("a").c_str(), 0640), 0);
            if (held) {
                s.put("b", old);
            }
            runresult r{};
            {
                failing f(c.var, std::to_string(c.fd) + "," + std::to_string(c.n));
                r = runprog(c.encside ? encryptbin() : decryptbin(), {"a", "b"}, pwline, s.dir);
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, c.out);
            if (held) {
                EXPECT_EQ(s.get("b"), old);
            } else if (c.dst == left::opened) {
                ASSERT_TRUE(s.exists("b"));
                EXPECT_EQ(s.get("b"), "");
            } else {
                EXPECT_FALSE(s.exists("b"));
            }
        }
    }
    umask(mask);
}

// Guards against a status taken more often than once per file, and so
// against a check that reads a status of its own rather than the one taken
// at the open: past the statuses of the table above, no status of src or dst
// fails a run, and the permission bits of a new dst are src's, less the mask.
TEST(StatusFails, NoStepTakesAStatusOfItsOwn) {
    const std::string why = noshim();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = awkwardbytes(300, 91);
    const std::string enc = encryptrun(plain, pwline);
    const mode_t mask = umask(022);
    for (bool encside : {true, false}) {
        for (int fd : {3, 4}) {
            for (bool held : {false, true}) {
                SCOPED_TRACE(std::string(encside ? "encrypt" : "decrypt") + ", descriptor " +
                             std::to_string(fd) + (held ? ", dst with bytes" : ", new dst"));
                scratch s;
                s.put("a", encside ? plain : enc);
                ASSERT_EQ(chmod(s.path("a").c_str(), 0640), 0);
                if (held) {
                    s.put("b", "the old bytes of dst");
                }
                runresult r{};
                {
                    failing f("PAGECRYPT_FAIL_FSTAT", std::to_string(fd) + ",3");
                    r = runprog(encside ? encryptbin() : decryptbin(), {"a", "b"}, pwline, s.dir);
                }
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(encside ? decryptsto(s, "b", plain) : s.get("b") == plain);
                struct stat st {};
                ASSERT_EQ(stat(s.path("b").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, held ? 0644U : 0640U);
            }
        }
    }
    umask(mask);
}

// Guards against a file system without locks ending a run: every flock
// fails there (ENOLCK where the system has no room for locks, EOPNOTSUPP
// where the file system takes none), and both programs read and write the
// files as they are, into a new dst and over one with bytes. A lock that
// another holds (EWOULDBLOCK) still refuses src before anything is made.
TEST(NoLocks, AFileSystemWithoutLocksReadsAndWritesTheFilesAsTheyAre) {
    const std::string why = noshim();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = awkwardbytes(300, 93); // one block of 27 x 12
    const std::string enc = encryptrun(plain, pwline);
    const std::string old = "the old bytes of dst";
    struct lockcase {
        const char* name;
        int err;
        bool refused;
    };
    const lockcase cases[] = {
        {"no room for locks (ENOLCK)", ENOLCK, false},
        {"a file system without locks (EOPNOTSUPP)", EOPNOTSUPP, false},
        {"src held by another (EWOULDBLOCK)", EWOULDBLOCK, true},
    };
    for (const lockcase& c : cases) {
        for (bool encside : {true, false}) {
            for (bool held : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (encside ? ", encrypt" : ", decrypt") +
                             (held ? ", dst with bytes" : ", new dst"));
                scratch s;
                s.put("a", encside ? plain : enc);
                if (held) {
                    s.put("b", old);
                }
                runresult r{};
                {
                    failing f("PAGECRYPT_FAIL_FLOCK", std::to_string(c.err));
                    r = runprog(encside ? encryptbin() : decryptbin(), {"a", "b"}, pwline, s.dir);
                }
                EXPECT_EQ(r.err, "");
                if (c.refused) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.out, msgline(msg_srcbusy));
                    EXPECT_EQ(s.exists("b"), held);
                    if (held) {
                        EXPECT_EQ(s.get("b"), old);
                    }
                    continue;
                }
                EXPECT_EQ(r.status, 0);
                if (encside) {
                    const parsed p = parsefile(s.get("b"));
                    EXPECT_TRUE(p.ok);
                    if (p.ok) {
                        EXPECT_EQ(r.out, startup(300, 27, 12, 300) + dialogue() + blocksshown(p));
                    }
                    EXPECT_TRUE(decryptsto(s, "b", plain));
                } else {
                    EXPECT_EQ(r.out, dialogue() + progressupto(1));
                    EXPECT_TRUE(s.get("b") == plain);
                }
            }
        }
    }
}

// Guards against a thread whose state cannot be allocated (std::bad_alloc
// from std::thread) ending the run, as an exception that nothing catches
// would. From the n-th call of operator new on, every one fails: the first
// call is the pipeline's own (new (std::nothrow), then the memory message and
// dst as it was), the next ones the states of the threads it starts (then the
// run goes on with the workers it has, and dst is right).
TEST(NoMemory, AThreadWithoutMemoryIsNoAbort) {
    const std::string why = noshim();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
        GTEST_SKIP() << "one processor: the programs start no thread";
    }
    const std::string plain = awkwardbytes(1000000, 92); // far more than one batch
    const std::string enc = encryptrun(plain, pwline);
    const std::string old = "the old bytes of dst";
    for (bool encside : {true, false}) {
        for (int n = 1; n <= 3; n++) {
            SCOPED_TRACE(std::string(encside ? "encrypt" : "decrypt") +
                         ", operator new fails from its call " + std::to_string(n) + " on");
            scratch s;
            s.put("a", encside ? plain : enc);
            s.put("b", old);
            runresult r{};
            {
                failing f("PAGECRYPT_FAIL_NEW", std::to_string(n));
                r = runprog(encside ? encryptbin() : decryptbin(), {"a", "b"}, pwline, s.dir);
            }
            ASSERT_GE(r.status, 0) << "ended by signal " << -r.status << ": " << r.err;
            EXPECT_EQ(r.err, "");
            if (n > 1) {
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(encside ? decryptsto(s, "b", plain) : s.get("b") == plain);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(r.out.ends_with(std::string(msg_nomemory) + "\n"))
                    << r.out.substr(0, 200);
                EXPECT_EQ(s.get("b"), old);
            }
        }
    }
}

} // namespace
