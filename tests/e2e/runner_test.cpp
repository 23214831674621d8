// The process runner itself: a run that cannot start, or cannot be followed
// to its end, is an error with the system's text, never a status of the
// program, and leaves no process behind.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run.h"

namespace {

TEST(Runner, AStepBeforeTheProgramRunsFailsWithTheSystemsText) {
    scratch s;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    runopts handing; // the report of the step comes past the descriptor handed on
    handing.fd3 = p[0];
    runopts fromnothing;
    fromnothing.in = filestream("nosuch");
    struct startcase {
        const char* name;
        std::string prog;
        std::string cwd;
        runopts opts;
        std::string step; // named in the error
    };
    const startcase cases[] = {
        {.name = "no such program",
         .prog = s.path("nosuch"),
         .cwd = s.dir,
         .opts = {},
         .step = "execv for " + s.path("nosuch")},
        {.name = "no such program, a descriptor handed on as 3",
         .prog = s.path("nosuch"),
         .cwd = s.dir,
         .opts = handing,
         .step = "execv for " + s.path("nosuch")},
        {.name = "no such folder to run in",
         .prog = "/bin/sh",
         .cwd = s.path("nodir"),
         .opts = {},
         .step = "chdir for /bin/sh"},
        {.name = "no such file as standard input",
         .prog = "/bin/sh",
         .cwd = s.dir,
         .opts = fromnothing,
         .step = "open " + s.path("nosuch")},
    };
    for (const startcase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runresult r = runprog(c.prog, {}, "", c.cwd, c.opts);
            ADD_FAILURE() << "ran, with status " << r.status;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(std::string(e.what()), c.step + ": No such file or directory");
        }
    }
    close(p[0]);
    close(p[1]);
}

TEST(Runner, ARunThatCannotBeFollowedIsStoppedAndReaped) {
    scratch s;
    runopts o;
    o.when = "ready";
    pid_t child = -1;
    o.act = [&](pid_t pid) {
        child = pid;
        throw std::runtime_error("follower failed");
    };
    EXPECT_THROW(runprog("/bin/sh", {"-c", "echo ready; exec sleep 600"}, "", s.dir, o),
                 std::runtime_error);
    ASSERT_GT(child, 0);
    // Gone, not running and not a zombie.
    EXPECT_TRUE(kill(child, 0) == -1 && errno == ESRCH) << "the child is still there";
}

} // namespace
