// The process runner itself: a run that cannot start, or cannot be followed
// to its end, is an error with the system's text, never a status of the
// program, and leaves no process behind.
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "run.h"

namespace {

TEST(Runner, AStepBeforeTheProgramRunsFailsWithTheSystemsText) {
    scratch s;
    struct startcase {
        const char* name;
        std::string prog;
        std::string cwd;
        std::string step; // named in the error
    };
    const startcase cases[] = {
        {.name = "no such program",
         .prog = s.path("nosuch"),
         .cwd = s.dir,
         .step = "execv for " + s.path("nosuch")},
        {.name = "no such folder to run in",
         .prog = "/bin/sh",
         .cwd = s.path("nodir"),
         .step = "chdir for /bin/sh"},
    };
    for (const startcase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runresult r = runprog(c.prog, {}, "", c.cwd);
            ADD_FAILURE() << "ran, with status " << r.status;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(std::string(e.what()), c.step + ": No such file or directory");
        }
    }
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
