// The block loops of both programs, plain and with threads, against a
// straightforward encryption through the model: the same bytes on dst and on
// the console for files of many sizes around block and batch boundaries, and
// the same end of a run cut short by a damaged file or a failing dst.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "container/header.h"
#include "container/number.h"
#include "decblocks.h"
#include "encblocks.h"
#include "io/files.h"
#include "io/messages.h"
#include "key/keyline.h"
#include "model.h"
#include "testutil.h"

namespace {

// Thread counts: the loop without threads, and pipelines with two and more workers.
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

// All the bytes of a stream, from its start.
std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        s.append(buf, n);
    }
    return s;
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

// Sizes around whole blocks and whole batches of eight blocks.
std::vector<std::size_t> sizesfor(int cells) {
    std::vector<std::size_t> sizes;
    for (int blocks : {1, 2, 7, 8, 9, 17}) {
        for (int d : {-1, 0, 1}) {
            sizes.push_back(static_cast<std::size_t>(blocks * cells + d));
        }
    }
    return sizes;
}

TEST(BlockLoops, EncryptAndDecryptEqualTheModelAtEveryThreadCount) {
    key k;
    const int geometries[][2] = {{100, 100}, {57, 57}, {91, 74}};
    for (auto [wide, high] : geometries) {
        for (std::size_t size : sizesfor(wide * high)) {
            std::string data = randstring(size, static_cast<std::uint32_t>(size));
            std::vector<block> blocks = modelblocks(data, k.code, wide, high, 1234);
            std::string header = "2," + std::to_string(wide) + "," + std::to_string(high) + ",";
            std::string dst = header;
            std::string con;
            std::string records;
            std::string progress;
            for (const block& b : blocks) {
                dst += b.record;
                records += b.record;
                con += b.display + b.progress;
                progress += b.progress;
            }
            geometry g = geom(wide, high, size);
            for (int workers : workercounts) {
                SCOPED_TRACE(std::to_string(wide) + " x " + std::to_string(high) + ", " +
                             std::to_string(size) + " bytes, " + std::to_string(workers) +
                             " workers");
                memfile in(data);
                std::FILE* out = std::tmpfile();
                std::FILE* console = std::tmpfile();
                putheader(out, wide, high);
                rng r{};
                seedrng(&r, 1234);
                encryptblocks(in.f, out, console, "src", "dst", k.code, g, &r, workers);
                EXPECT_TRUE(contents(out) == dst);
                EXPECT_TRUE(contents(console) == con);
                std::fclose(out);
                std::fclose(console);

                memfile enc(records);
                out = std::tmpfile();
                console = std::tmpfile();
                int status = decryptblocks(enc.f, out, console, "src", "dst", k.code,
                                           static_cast<std::int16_t>(wide),
                                           static_cast<std::int16_t>(high), workers);
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(contents(out) == data);
                EXPECT_TRUE(contents(console) == progress);
                std::fclose(out);
                std::fclose(console);
            }
        }
    }
}

TEST(BlockLoops, DecryptStopsAtADamagedFileAfterEveryCompleteBlock) {
    key k;
    const int wide = 57;
    const int high = 57;
    const std::size_t cells = std::size_t{wide} * high;
    std::string data = randstring(20 * cells - 5, 9);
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
        const char* message;
    };
    auto cut = [&](std::size_t at) { return records.substr(0, at); };
    std::string badcount = records;
    badcount[starts[9]] = 'x';
    std::string nocomma = records;
    nocomma[starts[16] + 4] = ';';
    const damage cases[] = {
        {"cut inside the page of block 6", cut(starts[5] + 100), 5, msg_truncated},
        {"cut right after the count of block 9", cut(starts[8] + 5), 8, msg_truncated},
        {"cut one byte short of the end", cut(records.size() - 1), 19, msg_truncated},
        {"cut at a record boundary", cut(starts[8]), 8, nullptr},
        {"damaged count of block 10", badcount, 9, msg_badcount},
        {"count of block 17 without its comma", nocomma, 16, msg_badcount},
    };
    for (const damage& c : cases) {
        std::string want = data.substr(0, static_cast<std::size_t>(c.complete) * cells);
        std::string con;
        for (int b = 0; b < c.complete; b++) {
            con += blocks[static_cast<std::size_t>(b)].progress;
        }
        if (c.message != nullptr) {
            con += std::string(c.message) + "\n";
        }
        for (int workers : workercounts) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
            memfile in(c.file);
            std::FILE* out = std::tmpfile();
            std::FILE* console = std::tmpfile();
            int status =
                decryptblocks(in.f, out, console, "src", "dst", k.code, wide, high, workers);
            EXPECT_EQ(status, c.message != nullptr ? 1 : 0);
            EXPECT_TRUE(contents(out) == want);
            EXPECT_EQ(contents(console), con);
            std::fclose(out);
            std::fclose(console);
        }
    }
}

// A pipe that collects what a death-test child writes to a stream.
struct capture {
    int fd[2] = {-1, -1};
    std::FILE* w = nullptr;
    capture() {
        EXPECT_EQ(pipe(fd), 0);
        fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
        w = fdopen(fd[1], "w");
    }
    // Everything written, once every writer has ended.
    std::string take() {
        std::fclose(w);
        std::string s;
        char buf[65536];
        for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) {
            s.append(buf, static_cast<std::size_t>(n));
        }
        close(fd[0]);
        return s;
    }
};

// Limits the size of every file this process writes, so that writing dst
// fails with "File too large" from byte limit on.
void limitfiles(rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
}

// The encrypt loop as it wrote through the stream, block by block, checking the
// stream after each block: the behaviour that the faster output must keep.
[[noreturn]] void streamencrypt(std::FILE* out, std::FILE* con, const std::vector<block>& blocks,
                                int wide, int high) {
    putheader(out, wide, high);
    for (const block& b : blocks) {
        std::size_t comma = b.record.find(',') + 1;
        std::fwrite(b.record.data(), 1, comma, out);
        std::fwrite(b.display.data(), 1, b.display.size(), con);
        std::fwrite(b.record.data() + comma, 1, b.record.size() - comma, out);
        checkwrite(out, "dst");
        std::fputs(b.progress.c_str(), con);
    }
    std::FILE* none = std::tmpfile();
    int status = closefiles(none, out, "dst", 0);
    std::fclose(con);
    std::exit(status);
}

// The same run through encryptblocks.
[[noreturn]] void loopencrypt(std::FILE* out, std::FILE* con, const memfile& in,
                              const std::uint8_t* code, int wide, int high, int workers) {
    const std::string& data = in.bytes;
    putheader(out, wide, high);
    rng r{};
    seedrng(&r, 5);
    encryptblocks(in.f, out, con, "src", "dst", code, geom(wide, high, data.size()), &r, workers);
    int status = closefiles(std::tmpfile(), out, "dst", 0);
    std::fclose(con);
    std::exit(status);
}

// The decrypt loop as it wrote through the stream, block by block.
[[noreturn]] void streamdecrypt(std::FILE* out, std::FILE* con, const std::vector<block>& blocks,
                                const std::string& data, std::size_t cells) {
    for (std::size_t b = 0; b < blocks.size(); b++) {
        std::size_t from = b * cells;
        std::fwrite(data.data() + from, 1, std::min(cells, data.size() - from), out);
        checkwrite(out, "dst");
        std::fputs(blocks[b].progress.c_str(), con);
    }
    int status = closefiles(std::tmpfile(), out, "dst", 0);
    std::fclose(con);
    std::exit(status);
}

// The same run through decryptblocks.
[[noreturn]] void loopdecrypt(std::FILE* out, std::FILE* con, const memfile& in,
                              const std::uint8_t* code, int wide, int high, int workers) {
    int status = decryptblocks(in.f, out, con, "src", "dst", code, static_cast<std::int16_t>(wide),
                               static_cast<std::int16_t>(high), workers);
    status = closefiles(std::tmpfile(), out, "dst", status);
    std::fclose(con);
    std::exit(status);
}

// Guards against the batched output showing more or fewer blocks, or other
// dst bytes, than block-by-block stream writes when dst fails part way, also
// where a block ends right at the end of a stream buffer (64 x 64 in decrypt).
TEST(BlockLoopsDeathTest, AFailingDstEndsTheRunWhereStreamWritesWould) {
    key k;
    struct loopcase {
        bool encrypt;
        int wide;
        int high;
    };
    const loopcase cases[] = {{true, 57, 57}, {false, 57, 57}, {false, 64, 64}};
    char path[] = "/tmp/blockloop_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto readdst = [&] {
        std::FILE* f = std::fopen(path, "rb");
        std::string s = contents(f);
        std::fclose(f);
        return s;
    };
    for (const loopcase& c : cases) {
        const auto cells = static_cast<std::size_t>(c.wide) * static_cast<std::size_t>(c.high);
        std::string data = randstring(40 * cells - 77, 3);
        std::vector<block> blocks = modelblocks(data, k.code, c.wide, c.high, 5);
        std::string records;
        for (const block& b : blocks) {
            records += b.record;
        }
        const std::size_t total = c.encrypt ? 8 + records.size() : data.size();
        const rlim_t limits[] = {0,     5,     3000,  4095,   4096,      4097,  8192,
                                 13000, 65536, 65537, 100000, total - 1, total, total + 1};
        for (rlim_t limit : limits) {
            // The limit holds for the file that takes the child's standard error too.
            const char* toolarge = limit < 64 ? "" : "dst: File too large";
            const int status = limit < total ? 255 : 0;
            std::string want_out;
            std::string want_dst;
            {
                capture con;
                auto run = [&] {
                    limitfiles(limit);
                    std::FILE* out = std::fopen(path, "wb");
                    if (c.encrypt) {
                        streamencrypt(out, con.w, blocks, c.wide, c.high);
                    }
                    streamdecrypt(out, con.w, blocks, data, cells);
                };
                EXPECT_EXIT(run(), testing::ExitedWithCode(status), status != 0 ? toolarge : "");
                want_out = con.take();
                want_dst = readdst();
            }
            for (int workers : {0, 6}) {
                SCOPED_TRACE(std::string(c.encrypt ? "encrypt " : "decrypt ") +
                             std::to_string(c.wide) + " x " + std::to_string(c.high) + ", limit " +
                             std::to_string(limit) + ", " + std::to_string(workers) + " workers");
                capture con;
                auto run = [&] {
                    memfile in(c.encrypt ? data : records);
                    limitfiles(limit);
                    std::FILE* out = std::fopen(path, "wb");
                    if (c.encrypt) {
                        loopencrypt(out, con.w, in, k.code, c.wide, c.high, workers);
                    }
                    loopdecrypt(out, con.w, in, k.code, c.wide, c.high, workers);
                };
                EXPECT_EXIT(run(), testing::ExitedWithCode(status), status != 0 ? toolarge : "");
                std::string got = con.take();
                EXPECT_EQ(got.size(), want_out.size());
                EXPECT_TRUE(got == want_out);
                EXPECT_TRUE(readdst() == want_dst);
            }
        }
    }
    unlink(path);
}

// Guards against the pipeline going on, or writing more, after a device
// that refuses every write; the stream itself is used for such a dst.
TEST(BlockLoopsDeathTest, ADeviceThatRefusesEveryWriteEndsTheRunAsBefore) {
    key k;
    std::string data = randstring(12 * 100 * 100 + 1, 4);
    std::vector<block> blocks = modelblocks(data, k.code, 100, 100, 5);
    std::string want;
    {
        capture con;
        EXPECT_EXIT(streamencrypt(std::fopen("/dev/full", "wb"), con.w, blocks, 100, 100),
                    testing::ExitedWithCode(255), "dst: No space left on device");
        want = con.take();
    }
    ASSERT_FALSE(want.empty());
    for (int workers : {0, 6}) {
        capture con;
        auto run = [&] {
            memfile in(data);
            loopencrypt(std::fopen("/dev/full", "wb"), con.w, in, k.code, 100, 100, workers);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(255), "dst: No space left on device");
        EXPECT_TRUE(con.take() == want) << workers << " workers";
    }
}

// Guards against a pipeline that hangs or writes blocks when src cannot be read.
TEST(BlockLoopsDeathTest, AnUnreadableSourceEndsTheRunWithItsError) {
    key k;
    for (int workers : {0, 6}) {
        auto enc = [&] {
            std::FILE* in = std::fopen("/", "rb");
            rng r{};
            encryptblocks(in, std::tmpfile(), std::tmpfile(), "src", "dst", k.code,
                          geom(100, 100, 50000), &r, workers);
            std::exit(0);
        };
        EXPECT_EXIT(enc(), testing::ExitedWithCode(1), "src: Is a directory");
        auto dec = [&] {
            std::FILE* in = std::fopen("/", "rb");
            decryptblocks(in, std::tmpfile(), std::tmpfile(), "src", "dst", k.code, 100, 100,
                          workers);
            std::exit(0);
        };
        EXPECT_EXIT(dec(), testing::ExitedWithCode(1), "src: Is a directory");
    }
}

} // namespace
