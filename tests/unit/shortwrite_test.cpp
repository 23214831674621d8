// Writes that the system takes only in part, as a pipe to a slow reader or a
// device may: the system's writev is wrapped at link time (-Wl,--wrap=writev)
// so that each call takes at most a given number of bytes, and now and then
// none, interrupted by a signal. Every byte must arrive once and in order.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <vector>

#include <gtest/gtest.h>

#include "blockmodel.h"
#include "decblocks.h"
#include "encblocks.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

// The most bytes one call of writev takes (0: as many as the system takes),
// and how often a call is interrupted before it takes any (0: never).
std::atomic<std::size_t> most{0};
std::atomic<int> interrupt{0};
std::atomic<int> calls{0};

} // namespace

// The linker gives these names to the system's writev and to its wrapper.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __real_writev(int fd, const iovec* iov, int n);

// The wrapped writev: the first pieces up to `most` bytes, or an interruption.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __wrap_writev(int fd, const iovec* iov, int n) {
    const int call = ++calls;
    if (interrupt > 0 && call % interrupt == 0) {
        errno = EINTR;
        return -1;
    }
    const std::size_t cap = most;
    if (cap == 0) {
        return __real_writev(fd, iov, n);
    }
    iovec part[1024];
    int k = 0;
    std::size_t left = cap;
    for (int q = 0; q < n && q < 1024 && left > 0; q++) {
        part[k] = iov[q];
        if (part[k].iov_len > left) {
            part[k].iov_len = left;
        }
        left -= part[k].iov_len;
        k++;
    }
    return __real_writev(fd, part, k);
}

namespace {

// How the wrapped writev takes bytes.
struct taking {
    std::size_t most;
    int interrupt;
};
const taking takings[] = {{1, 0}, {7, 3}, {4093, 0}, {10007, 2}, {65539, 5}};

// Sets how writev takes bytes until the end of the scope.
struct takeas {
    explicit takeas(taking t) {
        most = t.most;
        interrupt = t.interrupt;
    }
    ~takeas() {
        most = 0;
        interrupt = 0;
    }
    takeas(const takeas&) = delete;
    takeas& operator=(const takeas&) = delete;
};

std::string nameof(taking t) {
    return std::to_string(t.most) + " bytes a write, interrupted every " +
           std::to_string(t.interrupt);
}

// Guards against a short write taken for the whole, or for a failure: pieces
// of every size, some empty, more of them than one call hands over.
TEST(ShortWrites, EveryPieceArrivesOnceAndInOrder) {
    std::vector<std::string> bytes;
    for (std::size_t k = 0; k < 150; k++) {
        bytes.push_back(
            randstring(k % 5 == 0 ? 0 : k * k * 7 % 20011, static_cast<std::uint32_t>(k)));
    }
    std::vector<outpiece> pieces;
    std::string whole;
    for (const std::string& b : bytes) {
        pieces.push_back({b.data(), b.size()});
        whole += b;
    }
    for (taking t : takings) {
        SCOPED_TRACE(nameof(t));
        tempfile f;
        int err = 0;
        std::size_t took = 0;
        const int before = calls;
        {
            takeas as(t);
            took = writepieces(f.fd(), pieces.data(), static_cast<int>(pieces.size()), &err);
        }
        ASSERT_GT(calls - before, 1) << "writev is not the wrapped one";
        EXPECT_EQ(err, 0);
        EXPECT_EQ(took, whole.size());
        EXPECT_TRUE(f.bytes() == whole);
    }
}

// Guards against a block output or a pipeline that loses or repeats bytes of
// a batch when the system takes only part of them: both loops write what they
// write when every write is taken whole.
TEST(ShortWrites, TheBlockLoopsWriteEveryByteOnce) {
    key k;
    const int wide = 97;
    const int high = 95;
    const std::size_t cells = std::size_t{wide} * high;
    const std::string data = randstring(40 * cells + 123, 8);
    const geometry g = geom(wide, high, data.size());
    expected want = expect(modelblocks(data, k.code, wide, high, 6));
    for (taking t : takings) {
        if (t.most < 7) {
            continue; // a byte a write: the pieces above, where it is quick
        }
        for (int workers : {1, 3}) {
            SCOPED_TRACE(nameof(t) + ", " + std::to_string(workers) + " workers");
            memstream in(data);
            loopoutput out;
            rng r{};
            seedrng(&r, 6);
            loopend e{};
            {
                takeas as(t);
                e = runblocks(encryptblocks, encryptspace(g, workers, 16), &in.s, &out.o, k.code, g,
                              &r);
            }
            EXPECT_EQ(e.writeerr, 0);
            EXPECT_TRUE(out.dst.bytes() == want.records);
            EXPECT_TRUE(out.con.bytes() == want.console);

            memstream enc(want.records);
            loopoutput back;
            loopend d{};
            {
                takeas as(t);
                d = runblocks(decryptblocks, decryptspace(wide, high, workers, 16), &enc.s, &back.o,
                              k.code, wide, high);
            }
            EXPECT_EQ(d.data, dataend::regular);
            EXPECT_EQ(d.writeerr, 0);
            EXPECT_TRUE(back.dst.bytes() == data);
            EXPECT_TRUE(back.con.bytes() == want.progress);
        }
    }
}

} // namespace
