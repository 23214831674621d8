// The block loops of both programs at several worker counts, against a
// straightforward encryption through the model: the same bytes on dst and on
// the console for files of many sizes around block and batch boundaries, and
// the same end of a run cut short by a damaged file or a failing read;
// decrypt with its src read as a stream and at places, as it reads a regular
// file. What the block output leaves when dst refuses bytes is in
// blockout_test.cpp.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "blockmodel.h"
#include "decblocks.h"
#include "encblocks.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

// The shapes of the pipeline that the loops run with, whatever the machine:
// the loop without threads and pipelines of two and more workers, each with
// the batches of the programs' own pools (32 blocks for up to four workers,
// 16 for more) and with batches of other sizes, down to one block, whose
// slot a record with a count field of a few bytes more than usual overfills.
struct poolshape {
    int workers;
    int batch;
};
const poolshape shapes[] = {{1, 32}, {1, 16}, {2, 32}, {3, 7}, {4, 16}, {15, 16}, {2, 1}};

// What a trace names of a shape.
std::string nameof(poolshape s) {
    return std::to_string(s.workers) + " workers, batches of " + std::to_string(s.batch);
}

// How decrypt reads its src in a test: as a stream (a pipe), or at places, as
// a regular file, behind a file header.
const bool readings[] = {false, true};

std::string nameof(bool placed) {
    return placed ? "read at places" : "read as a stream";
}

// What decrypt of a file of records leaves in out, in a pipeline of a shape,
// its src read as a stream, or at places behind a file header as decrypt reads
// a regular file; atopen is the size of the records at open: for a stream 0 or
// as given, at places their size unless given.
loopend decryptrecords(const std::string& records, const std::uint8_t* code, int wide, int high,
                       poolshape shape, bool placed, loopoutput* out, std::size_t atopen = 0) {
    const std::string header =
        placed ? "2," + std::to_string(wide) + "," + std::to_string(high) + "," : "";
    memstream in(header + records);
    for (std::size_t k = 0; k < header.size(); k++) {
        ingetc(&in.s); // the header, read as decrypt reads it
    }
    memplaces at(header + records);
    const std::size_t size =
        placed ? header.size() + (atopen > 0 ? atopen : records.size()) : atopen;
    const auto w = static_cast<std::int16_t>(wide);
    const auto h = static_cast<std::int16_t>(high);
    return runblocks(decryptblocks, decryptspace(w, h, shape.workers, shape.batch), &in.s, &out->o,
                     code, w, h, static_cast<std::int64_t>(size), placed ? &at.src : nullptr);
}

// A geometry of the pages: wide x high.
struct pageshape {
    int wide;
    int high;
};

class BlockLoopsPerGeometry : public testing::TestWithParam<pageshape> {};

TEST_P(BlockLoopsPerGeometry, EncryptAndDecryptEqualTheModelAtEveryWorkerCount) {
    key k;
    const int wide = GetParam().wide;
    const int high = GetParam().high;
    {
        for (std::size_t size : sizesfor(wide * high)) {
            std::string data = randstring(size, static_cast<std::uint32_t>(size));
            expected want = expect(modelblocks(data, k.code, wide, high, 1234));
            geometry g = geom(wide, high, size);
            for (poolshape shape : shapes) {
                SCOPED_TRACE(std::to_string(wide) + " x " + std::to_string(high) + ", " +
                             std::to_string(size) + " bytes, " + nameof(shape));
                memplaces in(data);
                loopoutput out;
                rng r{};
                seedrng(&r, 1234);
                loopend e = runblocks(encryptblocks, encryptspace(g, shape.workers, shape.batch),
                                      &in.src, &out.o, k.code, g, &r);
                EXPECT_EQ(e.readerr, 0);
                EXPECT_EQ(e.writeerr, 0);
                EXPECT_TRUE(out.dst.bytes() == want.records);
                EXPECT_TRUE(out.con.bytes() == want.console);

                for (bool placed : readings) {
                    SCOPED_TRACE(nameof(placed));
                    loopoutput back;
                    loopend d =
                        decryptrecords(want.records, k.code, wide, high, shape, placed, &back);
                    EXPECT_EQ(d.data, dataend::regular);
                    EXPECT_EQ(d.readerr, 0);
                    EXPECT_EQ(d.writeerr, 0);
                    EXPECT_TRUE(back.dst.bytes() == data);
                    EXPECT_TRUE(back.con.bytes() == want.progress);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, BlockLoopsPerGeometry,
                         testing::Values(pageshape{100, 100}, pageshape{57, 57}, pageshape{91, 74},
                                         pageshape{3, 2}),
                         [](const testing::TestParamInfo<pageshape>& g) {
                             return std::to_string(g.param.wide) + "x" +
                                    std::to_string(g.param.high);
                         });

// Guards against a batch's memory that holds its blocks only where their
// bytes lie well in memory: pages of every size modulo 16 (the widest loads of
// the rounds take 32 bytes), among them the 97 x 95 pages that encrypt plans
// for a file of 350,000 bytes, in files of several batches at every shape.
TEST(BlockLoops, PagesOfEverySizeModulo16EqualTheModelAtEveryShape) {
    key k;
    std::vector<pageshape> pages;
    for (int high = 42; high <= 57; high++) {
        pages.push_back({57, high}); // 57 x high is every residue modulo 16 once
    }
    pages.push_back({97, 95});
    for (pageshape page : pages) {
        const std::size_t cells = static_cast<std::size_t>(page.wide) * page.high;
        const std::size_t size = page.wide == 97 ? 350000 : 33 * cells + cells / 3;
        std::string data = randstring(size, static_cast<std::uint32_t>(cells));
        expected want = expect(modelblocks(data, k.code, page.wide, page.high, 77));
        for (poolshape shape : shapes) {
            SCOPED_TRACE(std::to_string(page.wide) + " x " + std::to_string(page.high) + " (" +
                         std::to_string(cells % 16) + " mod 16), " + nameof(shape));
            memplaces in(data);
            loopoutput out;
            rng r{};
            seedrng(&r, 77);
            const geometry g = geom(page.wide, page.high, size);
            loopend e = runblocks(encryptblocks, encryptspace(g, shape.workers, shape.batch),
                                  &in.src, &out.o, k.code, g, &r);
            EXPECT_EQ(e.readerr, 0);
            EXPECT_TRUE(out.dst.bytes() == want.records);
            EXPECT_TRUE(out.con.bytes() == want.console);

            for (bool placed : readings) {
                SCOPED_TRACE(nameof(placed));
                loopoutput back;
                loopend d = decryptrecords(want.records, k.code, page.wide, page.high, shape,
                                           placed, &back);
                EXPECT_EQ(d.data, dataend::regular);
                EXPECT_TRUE(back.dst.bytes() == data);
                EXPECT_TRUE(back.con.bytes() == want.progress);
            }
        }
    }
}

// Guards against the records being taken apart where they were read, in the
// slots, going wrong where a record lies across the end of what one read
// brought: count fields of any length that the reading rules allow (white
// space, a sign, leading zeros), some longer than a whole slot; and, read at
// places, against records taken where a full one would lie behind one whose
// count field is shorter.
TEST(BlockLoops, DecryptReadsCountFieldsOfEveryLengthWhereverTheyLie) {
    key k;
    for (auto [wide, high] : {std::pair{3, 2}, std::pair{100, 100}}) {
        const std::size_t cells = static_cast<std::size_t>(wide) * high;
        std::string data = randstring(70 * cells - 1, 17);
        std::vector<block> blocks = modelblocks(data, k.code, wide, high, 5);
        std::string file;
        for (std::size_t b = 0; b < blocks.size(); b++) {
            const std::string& r = blocks[b].record;
            const std::size_t comma = r.find(',');
            std::string count = r.substr(0, comma);
            // Every few records another spelling of the count; now and then one
            // whose white space and zeros fill more than a slot.
            std::string pre;
            switch (b % 7) {
            case 1:
                pre = std::string(b % 13, ' ') + "\r\n\t";
                break;
            case 2:
                pre = std::string(1, '+') + std::string(b % 11, '0');
                break;
            case 4:
                pre = std::string(b == 4 ? 700000 : 3000, b % 2 == 0 ? ' ' : '\n');
                break;
            case 5:
                pre = std::string(b == 5 ? 400000 : 5000, '0');
                break;
            default:
                break;
            }
            file += pre + count + r.substr(comma);
        }
        file += "  \n"; // white space after the last page is the regular end too
        // And a count of fewer digits than a full block's amid full records
        // (a block of fewer genuine bytes): the records behind it lie a byte
        // off their places, where a reader at places would look for them.
        std::string shorter;
        std::string keptdata;
        for (std::size_t b = 0; b < blocks.size(); b++) {
            const std::string& r = blocks[b].record;
            const bool cut = cells == 10000 && b == 40;
            shorter += cut ? "9000" + r.substr(r.find(',')) : r;
            keptdata += data.substr(b * cells, cut ? 9000 : cells);
        }
        struct spelled {
            const char* what;
            const std::string& file;
            const std::string& want;
        };
        const spelled files[] = {{"count fields of every length", file, data},
                                 {"a shorter count amid full records", shorter, keptdata}};
        for (const spelled& f : files) {
            for (poolshape shape : shapes) {
                for (bool placed : readings) {
                    SCOPED_TRACE(std::to_string(wide) + " x " + std::to_string(high) + ", " +
                                 f.what + ", " + nameof(shape) + ", " + nameof(placed));
                    loopoutput out;
                    loopend d = decryptrecords(f.file, k.code, wide, high, shape, placed, &out);
                    EXPECT_EQ(d.data, dataend::regular);
                    EXPECT_EQ(d.readerr, 0);
                    EXPECT_TRUE(out.dst.bytes() == f.want);
                    EXPECT_EQ(out.con.bytes(), expect(blocks).progress);
                }
            }
        }
    }
}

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
        std::size_t atopen = 0; // src's size at open; 0 for a stream
    };
    auto cut = [&](std::size_t at) { return records.substr(0, at); };
    std::string badcount = records;
    badcount[starts[9]] = 'x';
    std::string nocomma = records;
    nocomma[starts[36] + 4] = ';';
    // A count field longer than any slot, then a page cut short.
    const std::string longcount = std::string(400000, '0');
    std::string longcut = cut(starts[20]) + longcount + records.substr(starts[20], 5 + 100);
    std::string longend = cut(starts[20]) + longcount + records.substr(starts[20], 5);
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
        {.what = "a long count field of block 21, then its page cut short",
         .file = longcut,
         .complete = 20,
         .end = dataend::truncated},
        {.what = "a long count field of block 21, then the end",
         .file = longend,
         .complete = 20,
         .end = dataend::truncated},
        {.what = "damaged count of block 10",
         .file = badcount,
         .complete = 9,
         .end = dataend::damaged},
        {.what = "count of block 37 without its comma",
         .file = nocomma,
         .complete = 36,
         .end = dataend::damaged},
        // A regular src ending before its size at open was cut while it was
        // read: wherever the cut falls, not only inside a record.
        {.what = "cut at a record boundary, shorter than at open",
         .file = cut(starts[8]),
         .complete = 8,
         .end = dataend::changed,
         .atopen = records.size()},
        {.what = "cut at a record boundary, a byte shorter than at open",
         .file = cut(starts[8]),
         .complete = 8,
         .end = dataend::changed,
         .atopen = starts[8] + 1},
        {.what = "cut inside the page of block 6, shorter than at open",
         .file = cut(starts[5] + 100),
         .complete = 5,
         .end = dataend::changed,
         .atopen = records.size()},
        {.what = "a long count field of block 21, then the end, shorter than at open",
         .file = longend,
         .complete = 20,
         .end = dataend::changed,
         .atopen = longend.size() + 1},
        {.what = "cut at a record boundary, as long as at open",
         .file = cut(starts[8]),
         .complete = 8,
         .end = dataend::regular,
         .atopen = starts[8]},
        {.what = "cut inside the page of block 6, as long as at open",
         .file = cut(starts[5] + 100),
         .complete = 5,
         .end = dataend::truncated,
         .atopen = starts[5] + 100},
        {.what = "grown since it was opened",
         .file = records,
         .complete = 40,
         .end = dataend::regular,
         .atopen = starts[8]},
        {.what = "damaged count of block 10, as long as at open",
         .file = badcount,
         .complete = 9,
         .end = dataend::damaged,
         .atopen = badcount.size()},
    };
    for (const damage& c : cases) {
        std::string want = data.substr(0, static_cast<std::size_t>(c.complete) * cells);
        std::string con;
        for (int b = 0; b < c.complete; b++) {
            con += blocks[static_cast<std::size_t>(b)].progress;
        }
        for (poolshape shape : shapes) {
            for (bool placed : readings) {
                SCOPED_TRACE(std::string(c.what) + ", " + nameof(shape) + ", " + nameof(placed));
                loopoutput out;
                loopend d =
                    decryptrecords(c.file, k.code, wide, high, shape, placed, &out, c.atopen);
                EXPECT_EQ(d.data, c.end);
                EXPECT_EQ(d.readerr, 0);
                EXPECT_TRUE(out.dst.bytes() == want);
                EXPECT_EQ(out.con.bytes(), con);
            }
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
    const geometry g = geom(wide, high, data.size());
    const std::string header = "2,100,100,";
    // Batches of 3 with 4 workers: the batches behind the failing one are
    // read, and dropped.
    const poolshape pools[] = {{1, 32}, {2, 32}, {4, 3}};
    for (poolshape shape : pools) {
        for (std::size_t complete : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
            SCOPED_TRACE(std::to_string(complete) + " blocks before, " + nameof(shape));
            {
                // encrypt: the failure 1234 bytes into block complete + 1.
                memplaces src(data, 4093, static_cast<long long>(complete * cells + 1234));
                loopoutput out;
                rng r{};
                seedrng(&r, 3);
                loopend e = runblocks(encryptblocks, encryptspace(g, shape.workers, shape.batch),
                                      &src.src, &out.o, k.code, g, &r);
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
            // decrypt: the failure 1234 bytes into the page of record complete + 1.
            const std::size_t record = blocks[0].record.size();
            const std::size_t failat = complete * record + 6 + 1234;
            std::string shown;
            for (std::size_t b = 0; b < complete; b++) {
                shown += blocks[b].progress;
            }
            for (bool placed : readings) {
                SCOPED_TRACE(nameof(placed));
                failing stream{all.records, 0, failat};
                memplaces at(header + all.records, 0,
                             static_cast<long long>(header.size() + failat));
                unsigned char buf[4096];
                instream in{};
                if (placed) {
                    inmemory(&in, header.data(), header.size());
                    while (ingetc(&in) >= 0) {
                    }
                } else {
                    insourced(&in, failing::read, &stream, buf, sizeof buf);
                }
                loopoutput out;
                const auto size = static_cast<std::int64_t>(placed ? at.bytes.size() : 0);
                loopend d =
                    runblocks(decryptblocks, decryptspace(wide, high, shape.workers, shape.batch),
                              &in, &out.o, k.code, wide, high, size, placed ? &at.src : nullptr);
                EXPECT_EQ(d.readerr, EIO);
                EXPECT_TRUE(out.dst.bytes() == data.substr(0, complete * cells));
                EXPECT_EQ(out.con.bytes(), shown);
            }
        }
    }
}

// A source that no read can take bytes from, and the error its reads give.
struct unreadable {
    const char* what;
    int fd;
    int err;
};

// The unreadable sources of this system: a file open for writing only, and
// on POSIX a folder, which Windows does not open as a file.
std::vector<unreadable> unreadables(const tempfile& file) {
    std::vector<unreadable> u;
    int err = 0;
    u.push_back({"a file open for writing only", openwrite(utf8name(file.path).c_str(), 0600, &err),
                 EBADF});
#ifdef _WIN32
    u.back().err = EACCES; // a handle without read access
#else
    u.push_back({"a folder", open("/", O_RDONLY), EISDIR});
#endif
    return u;
}

// Guards against a loop that hangs or writes blocks when src cannot be read at all.
TEST(BlockLoops, AnUnreadableSourceEndsTheLoopWithItsError) {
    key k;
    tempfile writeonly;
    for (const unreadable& src : unreadables(writeonly)) {
        ASSERT_GE(src.fd, 0) << src.what;
        for (int workers : {1, 6}) {
            SCOPED_TRACE(std::string(src.what) + ", " + std::to_string(workers) + " workers");
            unsigned char buf[4096];
            instream in{};
            const placedsrc at = placedfile(src.fd);
            loopoutput out;
            rng r{};
            loopend e = runblocks(encryptblocks, encryptspace(geom(100, 100, 50000), workers), &at,
                                  &out.o, k.code, geom(100, 100, 50000), &r);
            EXPECT_EQ(e.readerr, src.err);
            for (bool placed : readings) {
                infile(&in, src.fd, buf, sizeof buf);
                loopend d = runblocks(decryptblocks, decryptspace(100, 100, workers), &in, &out.o,
                                      k.code, 100, 100, placed ? 50000 : 0, placed ? &at : nullptr);
                EXPECT_EQ(d.readerr, src.err) << nameof(placed);
            }
            EXPECT_EQ(out.dst.bytes(), "");
            EXPECT_EQ(out.con.bytes(), "");
        }
        closefile(src.fd);
    }
}

} // namespace
