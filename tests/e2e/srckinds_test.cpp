// What src may be. encrypt, which takes the size of src first, reads a
// regular file alone: a named pipe (one without a writer at once, without
// waiting for one), a pipe and a character or block device are refused as no
// regular file. decrypt reads src as a stream, a named pipe or a pipe too, and
// refuses a device, which has no end of its own. A refused src leaves no dst
// made. A named pipe of Windows as src is in tests/unit/namedpipe_test.cpp;
// a socket, which cannot be opened as a file, and its text in texts_test.cpp.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"
#include "run/messages.h"

namespace {

const std::string pwline = "correct horse battery\n";

// Throws the system's error for a call that failed, named by what.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes bytes to fd and closes it; a reader that goes away ends it early.
void feed(int fd, std::string bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0 && errno != EINTR) {
            break;
        }
        at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
}

// The first block device that opens for reading, or empty when none does.
std::string blockdevice() {
    for (const char* name : {"/dev/loop0", "/dev/loop1", "/dev/ram0", "/dev/sda", "/dev/vda"}) {
        struct stat st {};
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        const bool block = fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
        if (fd >= 0) {
            close(fd);
        }
        if (block) {
            return name;
        }
    }
    return "";
}

TEST(SrcKinds, EncryptReadsARegularFileAndDecryptAStream) {
    const std::string plain = awkwardbytes(100000, 86);
    const std::string enc = encryptrun(plain, pwline);
    const std::string notfile = msgline(msg_srcnotfile);
    const std::string device = msgline(msg_srcdevice);
    enum srckind { fifo, pipeon3, stdinpipe, named };
    struct kindcase {
        const char* name;
        bool encrypts;
        srckind kind;
        std::string src; // the name, for a named one
        std::string wantout;
        int status;
        bool posixonly;
    };
    const std::string blk = blockdevice();
    const std::vector<kindcase> cases = {
        {"encrypt, a named pipe", true, fifo, "f", notfile, 1, true},
        {"encrypt, a pipe (/dev/stdin)", true, stdinpipe, "/dev/stdin", notfile, 1, true},
        {"encrypt, a pipe (/dev/fd/3)", true, pipeon3, "/dev/fd/3", notfile, 1, true},
        {"encrypt, /dev/zero", true, named, "/dev/zero", notfile, 1, true},
        {"encrypt, the null device", true, named, nulldevice(), notfile, 1, false},
        {"encrypt, a block device", true, named, blk, notfile, 1, true},
        {"decrypt, /dev/zero", false, named, "/dev/zero", device, 1, true},
        {"decrypt, the null device", false, named, nulldevice(), device, 1, false},
        {"decrypt, a block device", false, named, blk, device, 1, true},
        {"decrypt, a named pipe", false, fifo, "f", dialogue() + progressupto(11), 0, true},
        {"decrypt, a pipe (/dev/fd/3)", false, pipeon3, "/dev/fd/3", dialogue() + progressupto(11),
         0, true},
    };
    for (const kindcase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posixonly && windowsprograms()) {
            continue; // Windows has no named pipes by name, /dev or descriptors by name
        }
        if (c.src.empty()) {
            std::cout << c.name << ": skipped, no block device opens for reading here\n";
            continue;
        }
        scratch s;
        const std::string bytes = c.encrypts ? plain : enc;
        std::string input = pwline;
        runopts o;
        int on3[2] = {-1, -1}; // the pipe whose reading end the run gets as its descriptor 3
        std::thread writer;
        std::promise<void> opened; // the writer's open has returned
        if (c.kind == fifo) {
            ASSERT_EQ(mkfifo(s.path("f").c_str(), 0600), 0);
            writer = std::thread([&] {
                const int fd = open(s.path("f").c_str(), O_WRONLY | O_CLOEXEC);
                opened.set_value();
                if (fd >= 0) {
                    feed(fd, bytes);
                }
            });
        } else if (c.kind == pipeon3) {
            if (pipe2(on3, O_CLOEXEC) != 0) {
                fail("pipe");
            }
            o.fd3 = on3[0];
            writer = std::thread(feed, on3[1], bytes);
        } else if (c.kind == stdinpipe) {
            input = bytes;
        }
        runresult r =
            runprog(c.encrypts ? encryptbin() : decryptbin(), {c.src, "b"}, input, s.dir, o);
        if (c.kind == pipeon3) {
            // Once its reader has gone with the run, the writer ends.
            close(on3[0]);
            writer.join();
        } else if (writer.joinable()) {
            // encrypt does not wait for a writer, so the writer may not have
            // come to its open yet, or wait in it: a reader of the test's own,
            // held until that open has returned, lets it through, and once
            // that reader has gone the writer's writes fail.
            const int fd = open(s.path("f").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                fail("a reader of the named pipe"); // the writer would wait for ever
            }
            opened.get_future().wait();
            close(fd);
            writer.join();
        }
        EXPECT_EQ(r.out, c.wantout);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(s.get("b") == plain);
        } else {
            EXPECT_FALSE(s.exists("b")) << "dst was made";
        }
    }
}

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
        runresult r = runprog(encryptbin(), {"f", c.dst}, pwline, s.dir);
        EXPECT_FALSE(released) << "the run waited in its open of src for a writer";
        EXPECT_EQ(r.out, msgline(msg_srcnotfile));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    ended = true;
    watchdog.join();
    EXPECT_FALSE(s.exists("b")) << "dst was made";
    EXPECT_EQ(s.get("y"), "the old bytes of y");
}

} // namespace
