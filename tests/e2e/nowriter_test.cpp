// A named pipe that no program writes, as src: encrypt, which reads only a
// regular file, refuses it at once instead of waiting for a writer to come.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run.h"
#include "run/messages.h"

namespace {

TEST(NoWriter, EncryptRefusesANamedPipeWithoutWaitingForItsWriter) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no named pipes in its file system (mkfifo)";
    }
    scratch s;
    s.put("y", "the old bytes of y");
    ASSERT_EQ(mkfifo(s.path("f").c_str(), 0600), 0);
    // A run still waiting in its open after the grace is let go by a writer
    // that comes and goes at once, so that the test ends either way.
    std::atomic<bool> ended{false};
    std::atomic<bool> released{false};
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ended && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        while (!ended) {
            const int fd = open(s.path("f").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released = true;
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    struct dstcase {
        const char* name;
        const char* dst;
    };
    const dstcase cases[] = {
        {"a new dst", "b"},
        {"an existing dst", "y"},
    };
    for (const dstcase& c : cases) {
        SCOPED_TRACE(c.name);
        released = false;
        runresult r = runprog(encryptbin(), {"f", c.dst}, "correct horse battery\n", s.dir);
        EXPECT_FALSE(released) << "the run waited in its open of src for a writer";
        EXPECT_EQ(r.out, std::string(msg_srcnotfile) + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    ended = true;
    watchdog.join();
    EXPECT_FALSE(s.exists("b")) << "dst was made";
    EXPECT_EQ(s.get("y"), "the old bytes of y");
}

} // namespace
