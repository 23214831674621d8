// Several blocks through both programs with their files and console on pipes
// that deliver and take the bytes in odd pieces: the programs' own buffering
// must not change a byte of what they write. The Windows programs get plain
// files in place of the named pipes.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"

namespace {

// Writes bytes into the named pipe in pieces of the given sizes, in turn.
void feed(const std::string& path, const std::string& bytes, std::vector<std::size_t> pieces) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return;
    }
    std::size_t at = 0;
    for (std::size_t k = 0; at < bytes.size(); k++) {
        std::size_t n = std::min(pieces[k % pieces.size()], bytes.size() - at);
        ssize_t w = write(fd, bytes.data() + at, n);
        if (w <= 0) {
            break;
        }
        at += static_cast<std::size_t>(w);
    }
    close(fd);
}

// Reads the named pipe to its end in pieces of at most chunk bytes.
void drain(const std::string& path, std::size_t chunk, std::string* got) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = read(fd, buf.data(), chunk);
        if (n <= 0) {
            break;
        }
        got->append(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
}

// Opens the other end of a named pipe without waiting, so that a helper still
// blocked in its open returns once the program has gone.
void release(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
    }
}

// The console on a small pipe read a few bytes at a time, the password one
// byte at a time.
runopts oddconsole(std::size_t outchunk) {
    runopts o;
    o.inchunk = 1;
    o.outchunk = outchunk;
    o.outpipe = 4096;
    return o;
}

TEST(Buffers, OddPiecesOnEveryStreamGiveTheSameBytes) {
    std::signal(SIGPIPE, SIG_IGN);
    // Windows has no named pipes in its file system: its programs read and
    // write plain files there, and keep the console on the odd pipes.
    const bool fifos = !windowsprograms();
    struct sizecase {
        std::size_t size;
        int wide, high;
        long long last;
    };
    // Three blocks with filler in the last, and 100 full pages.
    const sizecase sizes[] = {
        {.size = 25000, .wide = 100, .high = 84, .last = 8200},
        {.size = 1000000, .wide = 100, .high = 100, .last = 10000},
    };
    for (const sizecase& c : sizes) {
        SCOPED_TRACE(c.size);
        const std::string plain = awkwardbytes(c.size, static_cast<std::uint32_t>(c.size));
        scratch s;
        s.put("a", plain);

        // encrypt: dst a pipe read 13 bytes at a time.
        std::string enc;
        std::thread reader;
        if (fifos) {
            ASSERT_EQ(mkfifo(s.path("b").c_str(), 0600), 0);
            reader = std::thread(drain, s.path("b"), 13, &enc);
        }
        runresult e = runprog(encryptbin(), {"a", "b"}, faultpw + "\n", s.dir, oddconsole(7));
        if (fifos) {
            release(s.path("b"), O_WRONLY);
            reader.join();
        } else {
            enc = s.get("b");
        }
        EXPECT_EQ(e.status, 0) << e.err;
        parsed p = parsefile(enc);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(e.out, startup(static_cast<long long>(c.size), c.wide, c.high, c.last) +
                             dialogue() + blocksshown(p));
        if (c.size % static_cast<std::size_t>(c.wide * c.high) == 0) {
            // No filler: the same file as a run on plain files.
            s.put("a2", plain);
            runresult plainrun = runprog(encryptbin(), {"a2", "b2"}, faultpw + "\n", s.dir);
            EXPECT_EQ(plainrun.status, 0);
            EXPECT_TRUE(s.get("b2") == enc) << "encrypted bytes depend on the buffering";
        }

        // decrypt: src a pipe fed in pieces of odd sizes, dst a pipe read 3
        // bytes at a time.
        std::string back;
        std::thread writer;
        std::thread taker;
        if (fifos) {
            ASSERT_EQ(mkfifo(s.path("e").c_str(), 0600), 0);
            ASSERT_EQ(mkfifo(s.path("c").c_str(), 0600), 0);
            writer = std::thread(feed, s.path("e"), enc,
                                 std::vector<std::size_t>{1, 2, 3, 5, 4097, 7, 10007});
            taker = std::thread(drain, s.path("c"), 3, &back);
        } else {
            s.put("e", enc);
        }
        runresult d = runprog(decryptbin(), {"e", "c"}, faultpw + "\n", s.dir, oddconsole(5));
        if (fifos) {
            release(s.path("e"), O_RDONLY);
            release(s.path("c"), O_WRONLY);
            writer.join();
            taker.join();
        } else {
            back = s.get("c");
        }
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, dialogue() + progressupto(static_cast<long long>(p.records.size())));
        EXPECT_TRUE(back == plain) << "restored bytes depend on the buffering";
    }
}

} // namespace
