// encrypt on a dst that refuses its file header: the run ends there, with the
// report and status 255, before the dialogue: no prompt is shown and no byte
// of the password is read, and no later write that dst would take makes the
// run end well.
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"

namespace {

// What encrypt shows of a file of a million bytes before its file header.
const std::string before = startup(1000000, 100, 100, 10000);

// Guards against a refused header that the run goes on from: under a file
// size limit inside the header, the console shows only what comes before the
// header, and the password is still in standard input when the run has ended
// (a shell passes what is left of it on to standard output).
TEST(Header, ARefusedHeaderEndsTheRunBeforeTheDialogue) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no file size limit of a process (RLIMIT_FSIZE, prlimit)";
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is needed to run a program under a file size limit";
    }
    const std::string header = "2,100,100,";
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        scratch d;
        d.put("a", awkwardbytes(1000000, 5));
        const std::string script = "/usr/bin/prlimit --fsize=" + std::to_string(limit) + ":" +
                                   std::to_string(limit) +
                                   " -- \"$0\" a b; echo \"status $?\"; exec cat";
        runresult r = runprog("/bin/sh", {"-c", script, encryptbin()}, faultpw + "\n", d.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, before + "status 255\n" + faultpw + "\n");
        EXPECT_EQ(r.err, "b: File too large\n");
        EXPECT_EQ(d.get("b"), header.substr(0, limit));
    }
}

// Guards against a refused header that is only reported when a later write
// fails: the soft limit is raised to none at the prompt, should one show, so
// that every later write would be taken.
TEST(Header, ARunWhoseHeaderWasRefusedNeverEndsWell) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no file size limit of a process (RLIMIT_FSIZE, prlimit)";
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is needed to run a program under a file size limit";
    }
    scratch d;
    d.put("a", awkwardbytes(1000000, 5));
    runopts opts;
    opts.when = "Please enter your password";
    opts.holdinput = true;
    bool raised = false;
    opts.act = [&raised](pid_t pid) {
        rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        raised = prlimit(pid, RLIMIT_FSIZE, &none, nullptr) == 0;
    };
    runresult r = runprog("/usr/bin/prlimit", {"--fsize=5:unlimited", "--", encryptbin(), "a", "b"},
                          faultpw + "\n", d.dir, opts);
    EXPECT_FALSE(raised) << "the limit was raised at a prompt";
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out == before) << "shown: " << r.out.substr(0, 300);
    EXPECT_EQ(r.err, "b: File too large\n");
    EXPECT_EQ(d.get("b"), "2,100");
}

} // namespace
