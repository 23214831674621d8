// The block loops of both programs at several worker counts, against a
// straightforward encryption through the model: the same bytes on dst and on
// the console for files of many sizes around block and batch boundaries, the
// same end of a run cut short by a damaged file or a failing read, and the
// failure contract of the block output when dst refuses bytes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "container/header.h"
#include "decblocks.h"
#include "encblocks.h"
#include "io/exits.h"
#include "io/messages.h"
#include "key/keyline.h"
#include "model.h"
#include "testutil.h"

namespace {

// Worker counts: the loop without threads, and pipelines of two and more.
const int workercounts[] = {1, 2, 4, 15};

// The key line of a fixed password.
struct key {
    line code = {};
    key() {
        const char pw[] = "a long password";
        std::memcpy(code, pw, sizeof pw - 1);
        extendkey(code, sizeof pw - 1);
    }
};

// One encrypted block as the model makes it.
struct block {
    std::string record;  // count field and page bytes
    std::string display; // page display
    std::string progress;
};

std::string progressof(long long blkn) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt_progress, blkn);
    return buf;
}

// Encrypts data block by block through the model, filler drawn from a
// generator with the given seed, on a page that starts out zero.
std::vector<block> modelblocks(const std::string& data, const std::uint8_t* code, int wide,
                               int high, std::uint16_t seed) {
    std::vector<block> out;
    line page[100] = {};
    rng r{};
    seedrng(&r, seed);
    const auto cells = static_cast<std::size_t>(wide) * static_cast<std::size_t>(high);
    for (std::size_t pos = 0; pos < data.size(); pos += cells) {
        std::size_t n = std::min(cells, data.size() - pos);
        for (std::size_t p = 0; p < cells; p++) {
            if (p < n) {
                page[p % wide][p / wide] = static_cast<std::uint8_t>(data[pos + p]);
            } else {
                int r1 = nextrng(&r);
                int r2 = nextrng(&r);
                page[p % wide][p / wide] = page[r1 % wide][r2 % high];
            }
        }
        model_unpat(page, wide, high);
        model_shuffle(page, code, wide, high);
        out.push_back({std::to_string(n) + "," + rowsof(page, wide, high),
                       model_show(page, wide, high),
                       progressof(static_cast<long long>(out.size()) + 1)});
    }
    return out;
}

geometry geom(int wide, int high, std::size_t size) {
    auto cells = static_cast<std::size_t>(wide) * static_cast<std::size_t>(high);
    return geometry{static_cast<std::int16_t>(wide),
                    static_cast<std::int16_t>(high),
                    0,
                    false,
                    static_cast<std::int64_t>((size - 1) % cells + 1),
                    static_cast<std::int64_t>((size + cells - 1) / cells)};
}

// Sizes around whole blocks and whole batches of eight blocks, and, where the
// blocks are small enough to make many of them cheap, of 32 blocks.
std::vector<std::size_t> sizesfor(int cells) {
    std::vector<std::size_t> sizes;
    for (int blocks : {1, 2, 7, 8, 9, 17, 32, 33, 65}) {
        if (blocks >= 32 && cells > 57 * 57) {
            continue;
        }
        for (int d : {-1, 0, 1}) {
            sizes.push_back(static_cast<std::size_t>(blocks * cells + d));
        }
    }
    return sizes;
}

// The whole output of a file encrypted through the model.
struct expected {
    std::string records;  // every record, one behind the other
    std::string console;  // every page display and progress message
    std::string progress; // every progress message
};

expected expect(const std::vector<block>& blocks) {
    expected e;
    for (const block& b : blocks) {
        e.records += b.record;
        e.console += b.display + b.progress;
        e.progress += b.progress;
    }
    return e;
}

// A geometry of the pages: wide x high.
struct shape2 {
    int wide;
    int high;
};

class BlockLoopsPerGeometry : public testing::TestWithParam<shape2> {};

TEST_P(BlockLoopsPerGeometry, EncryptAndDecryptEqualTheModelAtEveryWorkerCount) {
    key k;
    const int wide = GetParam().wide;
    const int high = GetParam().high;
    {
        for (std::size_t size : sizesfor(wide * high)) {
            std::string data = randstring(size, static_cast<std::uint32_t>(size));
            expected want = expect(modelblocks(data, k.code, wide, high, 1234));
            geometry g = geom(wide, high, size);
            for (int workers : workercounts) {
                SCOPED_TRACE(std::to_string(wide) + " x " + std::to_string(high) + ", " +
                             std::to_string(size) + " bytes, " + std::to_string(workers) +
                             " workers");
                memstream in(data);
                loopoutput out;
                rng r{};
                seedrng(&r, 1234);
                loopend e = encryptblocks(&in.s, &out.o, k.code, g, &r, workers);
                EXPECT_EQ(e.readerr, 0);
                EXPECT_EQ(e.writeerr, 0);
                EXPECT_TRUE(out.dst.bytes() == want.records);
                EXPECT_TRUE(out.con.bytes() == want.console);

                memstream enc(want.records);
                loopoutput back;
                decend d = decryptblocks(&enc.s, &back.o, k.code, static_cast<std::int16_t>(wide),
                                         static_cast<std::int16_t>(high), workers);
                EXPECT_EQ(d.data, dataend::regular);
                EXPECT_EQ(d.loop.readerr, 0);
                EXPECT_EQ(d.loop.writeerr, 0);
                EXPECT_TRUE(back.dst.bytes() == data);
                EXPECT_TRUE(back.con.bytes() == want.progress);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, BlockLoopsPerGeometry,
                         testing::Values(shape2{100, 100}, shape2{57, 57}, shape2{91, 74},
                                         shape2{3, 2}),
                         [](const testing::TestParamInfo<shape2>& g) {
                             return std::to_string(g.param.wide) + "x" +
                                    std::to_string(g.param.high);
                         });

TEST(BlockLoops, DecryptStopsAtADamagedFileAfterEveryCompleteBlock) {
    key k;
    const int wide = 57;
    const int high = 57;
    const std::size_t cells = std::size_t{wide} * high;
    std::string data = randstring(40 * cells - 5, 9);
    std::vector<block> blocks = modelblocks(data, k.code, wide, high, 99);
    std::string records;
    std::vector<std::size_t> starts; // where each record begins
    for (const block& b : blocks) {
        starts.push_back(records.size());
        records += b.record;
    }
    struct damage {
        const char* what;
        std::string file;
        int complete; // blocks written before the end
        dataend end;
    };
    auto cut = [&](std::size_t at) { return records.substr(0, at); };
    std::string badcount = records;
    badcount[starts[9]] = 'x';
    std::string nocomma = records;
    nocomma[starts[36] + 4] = ';';
    const damage cases[] = {
        {.what = "cut inside the page of block 6",
         .file = cut(starts[5] + 100),
         .complete = 5,
         .end = dataend::truncated},
        {.what = "cut right after the count of block 33",
         .file = cut(starts[32] + 5),
         .complete = 32,
         .end = dataend::truncated},
        {.what = "cut one byte short of the end",
         .file = cut(records.size() - 1),
         .complete = 39,
         .end = dataend::truncated},
        {.what = "cut at a record boundary",
         .file = cut(starts[8]),
         .complete = 8,
         .end = dataend::regular},
        {.what = "damaged count of block 10",
         .file = badcount,
         .complete = 9,
         .end = dataend::damaged},
        {.what = "count of block 37 without its comma",
         .file = nocomma,
         .complete = 36,
         .end = dataend::damaged},
    };
    for (const damage& c : cases) {
        std::string want = data.substr(0, static_cast<std::size_t>(c.complete) * cells);
        std::string con;
        for (int b = 0; b < c.complete; b++) {
            con += blocks[static_cast<std::size_t>(b)].progress;
        }
        for (int workers : workercounts) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
            memstream in(c.file);
            loopoutput out;
            decend d = decryptblocks(&in.s, &out.o, k.code, wide, high, workers);
            EXPECT_EQ(d.data, c.end);
            EXPECT_EQ(d.loop.readerr, 0);
            EXPECT_TRUE(out.dst.bytes() == want);
            EXPECT_EQ(out.con.bytes(), con);
        }
    }
}

// A source that gives the bytes of a string and then fails with an I/O error
// at a given offset, as a disk that cannot read a sector would.
struct failing {
    std::string bytes;
    std::size_t at = 0;
    std::size_t failat = 0;
    static long read(void* from, void* p, std::size_t n, int* err) {
        auto* f = static_cast<failing*>(from);
        if (f->at == f->failat) {
            *err = EIO;
            return -1;
        }
        std::size_t k = std::min({n, f->failat - f->at, std::size_t{4093}});
        std::memcpy(p, f->bytes.data() + f->at, k);
        f->at += k;
        return static_cast<long>(k);
    }
};

// Guards against a read failure inside a page being taken for the end of the
// data, or blocks after it being written.
TEST(BlockLoops, AReadFailureInsideAPageEndsTheLoopAfterTheBlocksBeforeIt) {
    key k;
    const int wide = 100;
    const int high = 100;
    const std::size_t cells = 10000;
    std::string data = randstring(50 * cells, 12);
    std::vector<block> blocks = modelblocks(data, k.code, wide, high, 3);
    expected all = expect(blocks);
    for (int workers : {1, 2}) {
        for (std::size_t complete : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
            SCOPED_TRACE(std::to_string(complete) + " blocks before, " + std::to_string(workers) +
                         " workers");
            {
                // encrypt: the failure 1234 bytes into block complete + 1.
                failing src{data, 0, complete * cells + 1234};
                unsigned char buf[1];
                instream in{};
                insourced(&in, failing::read, &src, buf, sizeof buf);
                loopoutput out;
                rng r{};
                seedrng(&r, 3);
                loopend e =
                    encryptblocks(&in, &out.o, k.code, geom(wide, high, data.size()), &r, workers);
                EXPECT_EQ(e.readerr, EIO);
                std::string want;
                std::string shown;
                for (std::size_t b = 0; b < complete; b++) {
                    want += blocks[b].record;
                    shown += blocks[b].display + blocks[b].progress;
                }
                EXPECT_TRUE(out.dst.bytes() == want);
                EXPECT_TRUE(out.con.bytes() == shown);
            }
            {
                // decrypt: the failure 1234 bytes into the page of record complete + 1.
                const std::size_t record = blocks[0].record.size();
                failing src{all.records, 0, complete * record + 6 + 1234};
                unsigned char buf[4096];
                instream in{};
                insourced(&in, failing::read, &src, buf, sizeof buf);
                loopoutput out;
                decend d = decryptblocks(&in, &out.o, k.code, wide, high, workers);
                EXPECT_EQ(d.loop.readerr, EIO);
                EXPECT_TRUE(out.dst.bytes() == data.substr(0, complete * cells));
                std::string shown;
                for (std::size_t b = 0; b < complete; b++) {
                    shown += blocks[b].progress;
                }
                EXPECT_EQ(out.con.bytes(), shown);
            }
        }
    }
}

// Guards against a loop that hangs or writes blocks when src cannot be read at all.
TEST(BlockLoops, AnUnreadableSourceEndsTheLoopWithItsError) {
    key k;
    for (int workers : {1, 6}) {
        int fd = open("/", O_RDONLY);
        ASSERT_GE(fd, 0);
        unsigned char buf[4096];
        instream in{};
        infile(&in, fd, buf, sizeof buf);
        loopoutput out;
        rng r{};
        loopend e = encryptblocks(&in, &out.o, k.code, geom(100, 100, 50000), &r, workers);
        EXPECT_EQ(e.readerr, EISDIR);
        infile(&in, fd, buf, sizeof buf);
        decend d = decryptblocks(&in, &out.o, k.code, 100, 100, workers);
        EXPECT_EQ(d.loop.readerr, EISDIR);
        EXPECT_EQ(out.dst.bytes(), "");
        EXPECT_EQ(out.con.bytes(), "");
        close(fd);
    }
}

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
            err =
                encryptblocks(&in.s, &o, code, geom(wide, high, data.size()), &r, workers).writeerr;
        }
    } else {
        err = decryptblocks(&in.s, &o, code, static_cast<std::int16_t>(wide),
                            static_cast<std::int16_t>(high), workers)
                  .loop.writeerr;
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
