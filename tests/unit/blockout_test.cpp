// The failure contract of the block output, through the block loops of both
// programs, when dst refuses bytes: each run in a child process (a death test)
// under a file size limit or on a device that takes nothing. POSIX only: it
// needs fork, RLIMIT_FSIZE and /dev/full.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "blockmodel.h"
#include "container/header.h"
#include "decblocks.h"
#include "encblocks.h"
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
// con, and ends the child as the programs end a run.
[[noreturn]] void limitedrun(bool encrypt, const std::string& data, int dstfd, int con,
                             const std::uint8_t* code, int wide, int high, int workers,
                             rlim_t limit) {
    memstream in(data);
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
            err =
                runblocks(encryptblocks, encryptspace(g, workers), &in.s, &o, code, g, &r).writeerr;
        }
    } else {
        err = runblocks(decryptblocks,
                        decryptspace(static_cast<std::int16_t>(wide),
                                     static_cast<std::int16_t>(high), workers),
                        &in.s, &o, code, static_cast<std::int16_t>(wide),
                        static_cast<std::int16_t>(high))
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
