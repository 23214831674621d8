// The key line is wiped on every way a run ends once the dialogue has built
// it: a whole run, damaged or cut input, a failing read, a src that changed,
// bytes refused by dst. Each end runs in a child whose key line lies in memory
// shared with the test, which finds it wiped once the child has exited.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "keyatend.h"
#include "run/exits.h"

namespace {

// One way a run ends, with dst open on dst, and the status it ends with.
struct ending {
    const char* what;
    void (*end)(int dst);
    int status;
};

const ending endings[] = {
    {"the end of the data",
     [](int dst) {
         xendrun(loopend{}, blockout{dst, 1, false}, "a", "b");
         std::exit(0); // main returns
     },
     0},
    {"a truncated file",
     [](int dst) {
         xendrun(loopend{dataend::truncated, 0, 0, 0}, blockout{dst, 1, false}, "a", "b");
     },
     1},
    {"a damaged count field",
     [](int dst) {
         xendrun(loopend{dataend::damaged, 0, 0, 0}, blockout{dst, 1, false}, "a", "b");
     },
     1},
    {"a failing read",
     [](int dst) {
         xendrun(loopend{dataend::regular, EIO, 0, 0}, blockout{dst, 1, false}, "a", "b");
     },
     1},
    {"a src that changed while it was read",
     [](int dst) {
         xendrun(loopend{dataend::changed, 0, 0, 0}, blockout{dst, 1, false}, "a", "b");
     },
     1},
    {"bytes refused by dst",
     [](int dst) {
         xendrun(loopend{dataend::regular, 0, ENOSPC, 0}, blockout{dst, 1, true}, "a", "b");
     },
     255},
    {"a failing close of dst",
     [](int) {
         xendrun(loopend{}, blockout{-1, 1, false}, "a", "b");
     },
     255},
    {"a refused file header", [](int) { quitwrite("b", EFBIG, false); }, 255},
};

// Guards against an end that leaves the program without running what it
// registered to run at its exit, or that leaves before it has run.
TEST(Ends, TheKeyLineIsWipedOnEveryEndAfterTheDialogue) {
#ifdef _WIN32
    GTEST_SKIP() << "each end runs in a child made by fork, with memory shared by mmap, "
                    "which Windows has not";
#else
    for (const ending& e : endings) {
        SCOPED_TRACE(e.what);
        keyatend k = keylineatend(e.end);
        ASSERT_TRUE(WIFEXITED(k.waitstatus));
        EXPECT_EQ(WEXITSTATUS(k.waitstatus), e.status);
        EXPECT_EQ(k.witness, "correct horse battery");
        EXPECT_EQ(k.left, 0) << "bytes of the key line left at the end";
        EXPECT_FALSE(k.pastwiped) << "wiped past the key line";
    }
#endif
}

} // namespace
