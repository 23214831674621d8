// The block output and its contract, through the block loops of both
// programs. Writes that the system takes only in part, as a pipe to a slow
// reader or a device may: the system's writev is wrapped at link time
// (-Wl,--wrap=writev) so that each call takes at most a given number of
// bytes, and now and then none, interrupted by a signal; every byte must
// arrive once and in order. The same wrapping watches the writes of dst and
// of the console: whole units of dst, and no block shown before its bytes. A dst that refuses
// bytes: each run in a child process (a death test) under a file size limit or on a device that
// takes nothing, leaving a prefix of the whole output and showing only whole blocks. POSIX only: it
// needs fork, RLIMIT_FSIZE, /dev/full and GNU ld's wrapping. The same contract for the programs as
// real runs is in tests/fault/contract_test.cpp.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "blockmodel.h"
#include "container/header.h"
#include "decblocks.h"
#include "encblocks.h"
#include "platform/platform.h"
#include "run/exits.h"
#include "testutil.h"

namespace {

// What a run of a block loop with a failing dst left: its console text and
// the bytes of dst.
struct leftover {
    std::string console;
    std::string dst;
};

// Checks the contract of the block output on what a failing run left: dst a
// prefix of the whole output, the console a prefix of the whole console text
// that ends with a progress message (or is empty), and every block whose
// progress message was shown wholly in dst.
void expectcontract(const leftover& got, const std::string& header,
                    const std::vector<block>& blocks, bool displays) {
    std::string whole = header;
    std::string console;
    std::size_t shown = 0; // blocks whose progress message the console holds
    std::size_t need = 0;  // the dst bytes up to the end of the last of them
    std::size_t upto = header.size();
    for (const block& b : blocks) {
        std::string next = console + (displays ? b.display : "") + b.progress;
        if (next.size() > got.console.size()) {
            break;
        }
        console = next;
        shown++;
        upto += b.record.size();
        need = upto;
    }
    for (const block& b : blocks) {
        whole += b.record;
    }
    EXPECT_TRUE(got.console == console) << "the console is not the text of whole blocks";
    ASSERT_LE(got.dst.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, got.dst.size(), got.dst) == 0) << "dst is not a prefix";
    EXPECT_GE(got.dst.size(), need) << shown << " blocks shown but not all of them in dst";
}

// Limits the size of every file this process writes, so that writing dst
// fails with "File too large" from byte limit on.
void limitfiles(rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
}

// A pipe that collects what a death-test child writes to the console.
struct capture {
    int fd[2] = {-1, -1};
    capture() {
        EXPECT_EQ(pipe(fd), 0);
        fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
    }
    // Everything written, once every writer has ended.
    std::string take() {
        close(fd[1]);
        std::string s;
        char buf[65536];
        for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) {
            s.append(buf, static_cast<std::size_t>(n));
        }
        close(fd[0]);
        return s;
    }
};

// Runs a block loop in a child under a file size limit, with its console on
// con, and ends the child as the programs end a run; src is read at places,
// as a regular file is.
[[noreturn]] void limitedrun(bool encrypt, const std::string& data, int dstfd, int con,
                             const std::uint8_t* code, int wide, int high, int workers,
                             rlim_t limit) {
    memstream in(data);
    memplaces at(data);
    limitfiles(limit);
    blockout o{};
    outstart(&o, dstfd, con);
    int err = 0;
    if (encrypt) {
        char head[headersize];
        err = outbytes(&o, head, putheader(head, wide, high));
        if (err == 0) {
            rng r{};
            seedrng(&r, 5);
            const geometry g = geom(wide, high, data.size());
            err = runblocks(encryptblocks, encryptspace(g, workers), &at.src, &o, code, g, &r)
                      .writeerr;
        }
    } else {
        err = runblocks(decryptblocks,
                        decryptspace(static_cast<std::int16_t>(wide),
                                     static_cast<std::int16_t>(high), workers),
                        &in.s, &o, code, static_cast<std::int16_t>(wide),
                        static_cast<std::int16_t>(high), static_cast<std::int64_t>(data.size()),
                        &at.src)
                  .writeerr;
    }
    if (err != 0) {
        quitwrite("dst", err, o.midline);
    }
    std::exit(0);
}

TEST(BlockOutputDeathTest, AFailingDstLeavesAPrefixAndShowsOnlyWholeBlocks) {
    key k;
    struct loopcase {
        bool encrypt;
        int wide;
        int high;
    };
    const loopcase cases[] = {{true, 57, 57}, {false, 57, 57}, {true, 100, 100}, {false, 64, 64}};
    char path[] = "/tmp/blockloop_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto readdst = [&] {
        std::FILE* f = std::fopen(path, "rb");
        std::string s;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
            s.append(buf, n);
        }
        std::fclose(f);
        return s;
    };
    for (const loopcase& c : cases) {
        const auto cells = static_cast<std::size_t>(c.wide) * static_cast<std::size_t>(c.high);
        std::string data = randstring(70 * cells - 77, 3);
        std::vector<block> blocks = modelblocks(data, k.code, c.wide, c.high, 5);
        std::string records = expect(blocks).records;
        const std::string header =
            c.encrypt ? "2," + std::to_string(c.wide) + "," + std::to_string(c.high) + "," : "";
        std::vector<block> restored; // what decrypt writes per block
        for (std::size_t b = 0; b < blocks.size(); b++) {
            restored.push_back({data.substr(b * cells, cells), "", blocks[b].progress});
        }
        const std::size_t total = header.size() + (c.encrypt ? records.size() : data.size());
        const rlim_t limits[] = {0,     5,     3000,   4096,      8192,      13000, 65536,
                                 65537, 99999, 300000, total / 2, total - 1, total, total + 1};
        for (rlim_t limit : limits) {
            for (int workers : {1, 2, 6}) {
                SCOPED_TRACE(std::string(c.encrypt ? "encrypt " : "decrypt ") +
                             std::to_string(c.wide) + " x " + std::to_string(c.high) + ", limit " +
                             std::to_string(limit) + ", " + std::to_string(workers) + " workers");
                const int status = limit < total ? writefailstatus : 0;
                capture con;
                auto run = [&] {
                    int dst = open(path, O_WRONLY | O_TRUNC);
                    limitedrun(c.encrypt, c.encrypt ? data : records, dst, con.fd[1], k.code,
                               c.wide, c.high, workers, limit);
                };
                // The limit holds for the file that takes the child's standard error too.
                const char* report =
                    status == 0 ? "^$" : (limit < 64 ? "" : "^dst: File too large\n$");
                EXPECT_EXIT(run(), testing::ExitedWithCode(status), report);
                leftover got{con.take(), readdst()};
                expectcontract(got, header, c.encrypt ? blocks : restored, c.encrypt);
                if (status == 0) {
                    EXPECT_EQ(got.dst.size(), total);
                }
            }
        }
    }
    unlink(path);
}

// Guards against a loop that goes on, or shows a block, when the first write
// of dst is refused.
TEST(BlockOutputDeathTest, ADeviceThatRefusesEveryWriteShowsNoBlock) {
    key k;
    std::string data = randstring(12 * 100 * 100 + 1, 4);
    for (int workers : {1, 6}) {
        capture con;
        auto run = [&] {
            limitedrun(true, data, open("/dev/full", O_WRONLY), con.fd[1], k.code, 100, 100,
                       workers, RLIM_INFINITY);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(writefailstatus),
                    "^dst: No space left on device\n$");
        EXPECT_EQ(con.take(), "") << workers << " workers";
    }
}

} // namespace

namespace {

// The most bytes one call of writev takes (0: as many as the system takes),
// and how often a call is interrupted before it takes any (0: never).
std::atomic<std::size_t> most{0};
std::atomic<int> interrupt{0};
std::atomic<int> calls{0};

// The calls of writev on two descriptors that a test watches, in the order
// they were made: each one's descriptor and the bytes the system took.
struct watched {
    int fd;
    std::size_t took;
};
std::mutex watchlock;
int watchdst = -1;
int watchcon = -1;
std::vector<watched> watchlog;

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
        const ssize_t took = __real_writev(fd, iov, n);
        const std::lock_guard<std::mutex> lock(watchlock);
        if (took > 0 && (fd == watchdst || fd == watchcon)) {
            watchlog.push_back({fd, static_cast<std::size_t>(took)});
        }
        return took;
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
            memplaces in(data);
            loopoutput out;
            rng r{};
            seedrng(&r, 6);
            loopend e{};
            {
                takeas as(t);
                e = runblocks(encryptblocks, encryptspace(g, workers, 16), &in.src, &out.o, k.code,
                              g, &r);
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
                              k.code, wide, high, 0, nullptr);
            }
            EXPECT_EQ(d.data, dataend::regular);
            EXPECT_EQ(d.writeerr, 0);
            EXPECT_TRUE(back.dst.bytes() == data);
            EXPECT_TRUE(back.con.bytes() == want.progress);
        }
    }
}

// Watches the writes of dst and of the console until the end of the scope.
struct watchwrites {
    watchwrites(int dst, int con) {
        const std::lock_guard<std::mutex> lock(watchlock);
        watchdst = dst;
        watchcon = con;
        watchlog.clear();
    }
    ~watchwrites() {
        const std::lock_guard<std::mutex> lock(watchlock);
        watchdst = -1;
        watchcon = -1;
    }
    watchwrites(const watchwrites&) = delete;
    watchwrites& operator=(const watchwrites&) = delete;
};

// Checks the writes watched against where each block ends in dst (ends) and
// in the console text (shown), dst holding start bytes before them: every
// write of dst but the last ends on a unit boundary of the file, and each
// console write shows only blocks whose bytes are all in dst by then.
void expectunits(const std::vector<std::size_t>& ends, const std::vector<std::size_t>& shown,
                 std::size_t start) {
    std::size_t dst = start;
    std::size_t con = 0;
    std::size_t blocks = 0; // blocks whose text has been shown
    std::vector<std::size_t> dstwrites;
    for (const watched& w : watchlog) {
        if (w.fd == watchdst) {
            dst += w.took;
            dstwrites.push_back(dst);
            continue;
        }
        con += w.took;
        while (blocks < shown.size() && shown[blocks] <= con) {
            blocks++;
        }
        ASSERT_TRUE(blocks > 0 && shown[blocks - 1] == con)
            << "a console write ends inside a block's text";
        EXPECT_LE(ends[blocks - 1], dst)
            << "block " << blocks << " shown before all its bytes are in dst";
    }
    ASSERT_FALSE(dstwrites.empty());
    for (std::size_t k = 0; k + 1 < dstwrites.size(); k++) {
        EXPECT_EQ(dstwrites[k] % outunit, 0U)
            << "write " << k + 1 << " of dst ends at " << dstwrites[k];
    }
    EXPECT_EQ(dstwrites.back(), ends.back());
}

// Guards against a block output that writes dst in pieces that end off a
// unit boundary, which the file cache takes dearer, and against one that
// shows a block whose bytes wait for the next write: both loops, with and
// without the threads, with batches that end anywhere in a unit, and the
// file header of encrypt before the blocks.
TEST(BlockOutput, DstIsWrittenInWholeUnitsAndNoBlockIsShownBeforeItsBytes) {
    key k;
    struct unitcase {
        int wide;
        int high;
        int workers;
        int batch;
    };
    const unitcase cases[] = {{97, 95, 1, 32}, {97, 95, 3, 5}, {100, 100, 4, 16},
                              {57, 57, 8, 7},  {57, 57, 2, 1}, {100, 100, 1, 3}};
    for (const unitcase& c : cases) {
        const std::size_t cells =
            static_cast<std::size_t>(c.wide) * static_cast<std::size_t>(c.high);
        const std::string data =
            randstring(45 * cells + cells / 2, static_cast<std::uint32_t>(cells));
        const std::vector<block> blocks = modelblocks(data, k.code, c.wide, c.high, 8);
        const auto wide = static_cast<std::int16_t>(c.wide);
        const auto high = static_cast<std::int16_t>(c.high);
        const std::string header =
            "2," + std::to_string(c.wide) + "," + std::to_string(c.high) + ",";
        {
            SCOPED_TRACE("encrypt " + std::to_string(c.wide) + " x " + std::to_string(c.high) +
                         ", " + std::to_string(c.workers) + " workers, batches of " +
                         std::to_string(c.batch));
            std::vector<std::size_t> ends;
            std::vector<std::size_t> shown;
            std::size_t dst = header.size();
            std::size_t con = 0;
            for (const block& b : blocks) {
                ends.push_back(dst += b.record.size());
                shown.push_back(con += b.display.size() + b.progress.size());
            }
            memplaces in(data);
            loopoutput out;
            rng r{};
            seedrng(&r, 8);
            const geometry g = geom(c.wide, c.high, data.size());
            ASSERT_EQ(outbytes(&out.o, header.data(), header.size()), 0);
            watchwrites watch(out.dst.fd(), out.con.fd());
            const loopend e = runblocks(encryptblocks, encryptspace(g, c.workers, c.batch), &in.src,
                                        &out.o, k.code, g, &r);
            EXPECT_EQ(e.writeerr, 0);
            EXPECT_TRUE(out.dst.bytes() == header + expect(blocks).records);
            EXPECT_TRUE(out.con.bytes() == expect(blocks).console);
            expectunits(ends, shown, header.size());
        }
        {
            SCOPED_TRACE("decrypt " + std::to_string(c.wide) + " x " + std::to_string(c.high) +
                         ", " + std::to_string(c.workers) + " workers, batches of " +
                         std::to_string(c.batch));
            std::vector<std::size_t> ends;
            std::vector<std::size_t> shown;
            std::size_t dst = 0;
            std::size_t con = 0;
            for (std::size_t b = 0; b < blocks.size(); b++) {
                ends.push_back(dst += std::min(cells, data.size() - b * cells));
                shown.push_back(con += blocks[b].progress.size());
            }
            const std::string records = expect(blocks).records;
            memstream in(records);
            memplaces at(records);
            loopoutput out;
            watchwrites watch(out.dst.fd(), out.con.fd());
            const loopend d = runblocks(decryptblocks, decryptspace(wide, high, c.workers, c.batch),
                                        &in.s, &out.o, k.code, wide, high,
                                        static_cast<std::int64_t>(records.size()), &at.src);
            EXPECT_EQ(d.writeerr, 0);
            EXPECT_TRUE(out.dst.bytes() == data);
            EXPECT_TRUE(out.con.bytes() == expect(blocks).progress);
            expectunits(ends, shown, 0);
        }
    }
}

} // namespace
