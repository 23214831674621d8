// The key line is wiped on every way a run ends once the dialogue has built
// it: a whole run, damaged or cut input, a failing read, a src that changed,
// bytes refused by dst. Each end runs in a child whose key line lies in memory
// shared with the test, which finds it wiped once the child has exited.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "io/exits.h"
#include "io/messages.h"
#include "key/dialogue.h"
#include "key/keyline.h"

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
         endloop(loopend{}, false, dst, "a", "b");
         std::exit(0); // main returns
     },
     0},
    {"a truncated file", [](int) { quit(msg_truncated); }, 1},
    {"a damaged count field", [](int) { quit(msg_badcount); }, 1},
    {"a failing read",
     [](int dst) {
         endloop(loopend{EIO, 0, false}, false, dst, "a", "b");
     },
     1},
    {"a src that changed while it was read",
     [](int dst) {
         endloop(loopend{0, 0, true}, false, dst, "a", "b");
     },
     1},
    {"bytes refused by dst",
     [](int dst) {
         endloop(loopend{0, ENOSPC, false}, true, dst, "a", "b");
     },
     255},
    {"a failing close of dst", [](int) { endloop(loopend{}, false, -1, "a", "b"); }, 255},
    {"a refused file header", [](int) { quitwrite("b", EFBIG, false); }, 255},
};

// Guards against an end that leaves the program without running what it
// registered to run at its exit, or that leaves before it has run.
TEST(Ends, TheKeyLineIsWipedOnEveryEndAfterTheDialogue) {
#ifdef _WIN32
    GTEST_SKIP() << "each end runs in a child made by fork, with memory shared by mmap, "
                    "which Windows has not";
#else
    auto* shared = static_cast<std::uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    const std::string pw = "correct horse battery\n";
    for (const ending& e : endings) {
        SCOPED_TRACE(e.what);
        std::memset(shared, 0xEE, 4096);
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(write(in[1], pw.data(), pw.size()), static_cast<ssize_t>(pw.size()));
        close(in[1]);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            int nul = open("/dev/null", O_WRONLY);
            dup2(nul, 1);
            dup2(nul, 2);
            getcode(shared, 24);
            std::memcpy(shared + 2048, shared, keylen); // a witness of the key line
            e.end(nul);
            _exit(99); // not reached
        }
        close(in[0]);
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), e.status);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(shared + 2048), 21), "correct horse battery");
        int left = 0;
        for (int i = 0; i < keylen; i++) {
            left += shared[i] != 0 ? 1 : 0;
        }
        EXPECT_EQ(left, 0) << "bytes of the key line left at the end";
        EXPECT_EQ(shared[keylen], 0xEE) << "wiped past the key line";
    }
    munmap(shared, 4096);
#endif
}

} // namespace
