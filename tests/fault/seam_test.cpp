// Runs of the programs in which one call of the system fails, made so by the
// library failshim that each run loads before the C library: the status of a
// descriptor that cannot be taken at each step that takes one, and memory
// that runs out as the block loop starts its threads.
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
    written,   // the whole output of the run
};

struct statcase {
    const char* step;
    bool encside;
    int fd; // src is descriptor 3 of the run, dst 4
    int n;  // the how-manieth status taken of it fails
    std::string out;
    std::string err;
    int status;
    left dst;
    bool heldonly = false; // the step is taken only for a dst that holds bytes
};

// Guards against a status of src or dst that cannot be taken read as a size of
// 0, a file that is not a folder, the permission bits 0666, or another file
// than the one open: every step that takes a status ends the run on its
// failure with the system's text (status 1), before dst is touched, except
// the permission bits of a new dst, which are then its owner's alone.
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
    const statcase cases[] = {
        {"src's folder check", true, 3, 1, "\na", eio, 1, left::untouched},
        {"the kind of src, for the console check", true, 3, 2, "\na", eio, 1, left::untouched},
        {"the console check of src, standard output", true, 3, 3, "\na", eio, 1, left::untouched},
        {"the console check of src, standard error", true, 3, 4, "\na", eio, 1, left::untouched},
        {"the kind of src, for what it may be", true, 3, 5, "\na", eio, 1, left::untouched},
        {"the kind of src, for the standard input check", true, 3, 6, "\na", eio, 1,
         left::untouched},
        {"the standard input check of src", true, 3, 7, "\na", eio, 1, left::untouched},
        {"the share of src", true, 3, 8, "\na", eio, 1, left::untouched},
        {"the same-file check by name", true, 3, 9, "\na", eio, 1, left::untouched},
        {"src's permission bits for a new dst", true, 3, 10, "", "", 0, left::written},
        {"the kind of dst, for the console check", true, 4, 1, "\nb", eio, 1, left::opened},
        {"the console check of dst, standard output", true, 4, 2, "\nb", eio, 1, left::opened},
        {"the console check of dst, standard error", true, 4, 3, "\nb", eio, 1, left::opened},
        {"the kind of dst, for the standard input check", true, 4, 4, "\nb", eio, 1, left::opened},
        {"the standard input check of dst", true, 4, 5, "\nb", eio, 1, left::opened},
        {"the same-file check of the files opened, src", true, 3, 11, "\nb", eio, 1, left::opened},
        {"the same-file check of the files opened, dst", true, 4, 6, "\nb", eio, 1, left::opened},
        {"the hold of dst", true, 4, 7, "\nb", eio, 1, left::opened},
        {"dst's bytes, once it is held", true, 4, 8, "\nb", eio, 1, left::opened},
        {"the size of src", true, 3, 12, "", eio, 1, left::opened},
        {"the emptying of dst", true, 4, 9, startencrypt, "b: Input/output error\n", 255,
         left::untouched, true},
        {"src's folder check", false, 3, 1, "\na", eio, 1, left::untouched},
        {"the kind of src, for the console check", false, 3, 2, "\na", eio, 1, left::untouched},
        {"the console check of src, standard output", false, 3, 3, "\na", eio, 1, left::untouched},
        {"the console check of src, standard error", false, 3, 4, "\na", eio, 1, left::untouched},
        {"the kind of src, for what it may be", false, 3, 5, "\na", eio, 1, left::untouched},
        {"the kind of src, for the standard input check", false, 3, 6, "\na", eio, 1,
         left::untouched},
        {"the standard input check of src", false, 3, 7, "\na", eio, 1, left::untouched},
        {"the share of src", false, 3, 8, "\na", eio, 1, left::untouched},
        {"the same-file check by name", false, 3, 9, "\na", eio, 1, left::untouched},
        {"src's permission bits for a new dst", false, 3, 10, "", "", 0, left::written},
        {"the kind of dst, for the console check", false, 4, 1, "\nb", eio, 1, left::opened},
        {"the console check of dst, standard output", false, 4, 2, "\nb", eio, 1, left::opened},
        {"the console check of dst, standard error", false, 4, 3, "\nb", eio, 1, left::opened},
        {"the kind of dst, for the standard input check", false, 4, 4, "\nb", eio, 1, left::opened},
        {"the standard input check of dst", false, 4, 5, "\nb", eio, 1, left::opened},
        {"the same-file check of the files opened, src", false, 3, 11, "\nb", eio, 1, left::opened},
        {"the same-file check of the files opened, dst", false, 4, 6, "\nb", eio, 1, left::opened},
        {"the hold of dst", false, 4, 7, "\nb", eio, 1, left::opened},
        {"dst's bytes, once it is held", false, 4, 8, "\nb", eio, 1, left::opened},
        {"the size of src", false, 3, 12, "", eio, 1, left::opened},
        {"the emptying of dst", false, 4, 9, dialogue(), "b: Input/output error\n", 255,
         left::untouched, true},
    };
    const mode_t mask = umask(022);
    for (const statcase& c : cases) {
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
                failing f("PAGECRYPT_FAIL_FSTAT", std::to_string(c.fd) + "," + std::to_string(c.n));
                r = runprog(c.encside ? encryptbin() : decryptbin(), {"a", "b"}, pwline, s.dir);
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            if (c.dst == left::written) {
                EXPECT_TRUE(c.encside ? decryptsto(s, "b", plain) : s.get("b") == plain);
                struct stat st {};
                ASSERT_EQ(stat(s.path("b").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, held ? 0644U : 0600U)
                    << "a new dst whose bits src could not give is not its owner's alone";
                continue;
            }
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
