#include "encblocks.h"

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "cipher/display.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "container/record.h"
#include "io/blockout.h"
#include "io/files.h"
#include "io/messages.h"
#include "io/ring.h"
#include "platform/platform.h"

namespace {

// Completes a short block with filler in row order, from cell n on: each filler
// cell copies the cell that two draws of the generator pick, as it is then.
void fill(line* page, int wide, int high, int n, rng* r) {
    int cells = wide * high;
    for (int p = n; p < cells; p++) {
        int r1 = nextrng(r);
        int r2 = nextrng(r);
        page[p % wide][p / wide] = page[r1 % wide][r2 % high];
    }
}

// Hands a block record, its page display and its progress message to o; ends
// the run with status 255 (after stopping the other threads through halt)
// when writing the record has failed.
template <typename Halt>
void emit(blockout* o, const char* dstname, int n, const std::uint8_t* rows, int cells,
          const unsigned char* disp, std::size_t displen, long long blkn, Halt halt) {
    char count[countsize];
    std::size_t ncount = putcount(count, n);
    char progress[48];
    int nprogress = std::snprintf(progress, sizeof progress, fmt_progress, blkn);
    if (!outblock(o, count, ncount, rows, static_cast<std::size_t>(cells), disp, displen, progress,
                  static_cast<std::size_t>(nprogress))) {
        halt();
        outfail(o, dstname);
    }
}

// Encrypts the short last block of n bytes in rows, in place, and renders its
// display into disp; returns the display's length. Its filler comes from the
// page as the block before left it: the encrypted block prev in row order, or
// the page as it started when there is none.
std::size_t encrypttail(const cipherplan* plan, cipherwork* work, line* page,
                        const std::uint8_t* prev, std::uint8_t* rows, int n, const geometry& g,
                        rng* r, unsigned char* disp) {
    const int cells = g.wide * g.high;
    if (prev != nullptr) {
        putrows(page, g.wide, prev, cells);
    }
    putrows(page, g.wide, rows, n);
    fill(page, g.wide, g.high, n, r);
    unpat(page, g.wide, g.high);
    fastshuffle(plan, work, page);
    getrows(page, g.wide, rows, cells);
    return showbuf(page, g.wide, g.high, disp);
}

// The loop without threads: one block at a time, read, encrypted and written.
void plainblocks(std::FILE* in, blockout* o, const char* srcname, const char* dstname,
                 const std::uint8_t* code, const geometry& g, rng* r) {
    const int cells = g.wide * g.high;
    auto plan = std::make_unique<cipherplan>();
    makeplan(plan.get(), code, g.wide, g.high);
    auto work = std::make_unique<cipherwork>();
    initwork(work.get());
    auto page = std::make_unique<line[]>(maxhigh);
    // Two blocks, so that the one before stays at hand for the filler.
    auto rowspace = std::make_unique<std::uint8_t[]>(std::size_t{2} * pagesize);
    auto disp = std::make_unique<unsigned char[]>(maxshow);
    auto done = [&] {
        wipeplan(plan.get());
        initwork(work.get());
    };
    const std::uint8_t* prev = nullptr;
    for (long long blkn = 1;; blkn++) {
        std::uint8_t* rows = rowspace.get() + (blkn % 2) * pagesize;
        int n = static_cast<int>(std::fread(rows, 1, static_cast<std::size_t>(cells), in));
        if (std::ferror(in)) {
            int e = errno;
            done();
            outclose(o, dstname, done);
            errno = e;
            checkread(in, srcname);
        }
        if (n == 0) {
            break;
        }
        std::size_t displen = 0;
        if (n == cells) {
            fastencrypt(plan.get(), work.get(), rows, rows);
            displen = showrows(rows, g.wide, g.high, disp.get());
        } else {
            displen =
                encrypttail(plan.get(), work.get(), page.get(), prev, rows, n, g, r, disp.get());
        }
        emit(o, dstname, n, rows, cells, disp.get(), displen, blkn, done);
        if (n < cells) {
            break;
        }
        prev = rows;
    }
    done();
    outclose(o, dstname, done);
}

// One batch: up to a batch of full blocks, then perhaps what ends the input.
struct batch {
    int nfull;           // full blocks in the batch
    int tail;            // bytes of a short last block behind them, or 0
    bool readerr;        // reading failed behind the full blocks
    int err;             // the system's error of that failure
    std::uint8_t* rows;  // the blocks in row order, each of wide * high cells behind the one
                         // before: read, then encrypted in place
    unsigned char* disp; // batchblocks page displays
    std::uint8_t* space; // where the slot's rows may lie: from 0 to readalign - 1 bytes on
};

// The system copies file data fastest into memory that lies as the data lies
// in the file, to this many bytes; each batch is read to such a place.
constexpr std::size_t readalign = 64;

// Everything the threads of one run share.
struct pipeline {
    ring rg;
    std::vector<batch> slots;
    std::unique_ptr<std::uint8_t[]> rowspace;
    std::unique_ptr<unsigned char[]> dispspace;
    std::unique_ptr<cipherplan> plan;
    std::FILE* in;
    int wide;
    int high;
    int cells;
    int batchblocks;
    std::size_t offset; // where the reader is in the file
};

// The reading thread: fills batches in file order until the input ends, each
// with one read of the file into its blocks, which lie one behind the other.
// A block cut short by a failure is not kept.
void reader(pipeline* p) {
    const auto cells = static_cast<std::size_t>(p->cells);
    const std::size_t want = cells * static_cast<std::size_t>(p->batchblocks);
    for (;;) {
        int s = ringclaim(&p->rg);
        if (s < 0) {
            return;
        }
        batch& b = p->slots[static_cast<std::size_t>(s)];
        b.rows = b.space + p->offset % readalign;
        std::size_t n = readraw(p->in, b.rows, want, &b.err);
        p->offset += n;
        b.readerr = b.err != 0;
        b.nfull = static_cast<int>(n / cells);
        b.tail = b.readerr ? 0 : static_cast<int>(n % cells);
        const bool last = n < want;
        ringfilled(&p->rg, s, last);
        if (last) {
            return;
        }
    }
}

// A transforming thread: encrypts and renders the full blocks of the
// batches it takes. The short last block is left to the writer.
void worker(pipeline* p, cipherwork* work) {
    for (;;) {
        int s = ringtake(&p->rg);
        if (s < 0) {
            return;
        }
        batch& b = p->slots[static_cast<std::size_t>(s)];
        for (int k = 0; k < b.nfull; k++) {
            std::uint8_t* rows = b.rows + static_cast<std::ptrdiff_t>(k) * p->cells;
            fastencrypt(p->plan.get(), work, rows, rows);
            showrows(rows, static_cast<std::int16_t>(p->wide), static_cast<std::int16_t>(p->high),
                     b.disp + static_cast<std::ptrdiff_t>(k) * maxshow);
        }
        ringdone(&p->rg, s);
    }
}

void pipelineblocks(std::FILE* in, blockout* o, const char* srcname, const char* dstname,
                    const std::uint8_t* code, const geometry& g, rng* r, int workers) {
    const int cells = g.wide * g.high;
    const int nslots = ringslots(workers);
    pipeline p;
    ringstart(&p.rg, nslots);
    p.in = in;
    p.offset = 0; // src is read from its start
    p.wide = g.wide;
    p.high = g.high;
    p.cells = cells;
    p.plan = std::make_unique<cipherplan>();
    makeplan(p.plan.get(), code, g.wide, g.high);
    p.batchblocks = batchfor(workers);
    // Each slot's space starts on a multiple of readalign, with room to move by up to readalign.
    std::size_t perslot =
        (static_cast<std::size_t>(p.batchblocks) * pagesize / readalign + 2) * readalign;
    std::size_t dispslot = static_cast<std::size_t>(p.batchblocks) * maxshow;
    p.rowspace =
        std::make_unique<std::uint8_t[]>(perslot * static_cast<std::size_t>(nslots) + readalign);
    const auto at = reinterpret_cast<std::uintptr_t>(p.rowspace.get()) % readalign;
    std::uint8_t* rowbase = p.rowspace.get() + (readalign - at) % readalign;
    p.dispspace = std::make_unique<unsigned char[]>(dispslot * static_cast<std::size_t>(nslots));
    p.slots.resize(static_cast<std::size_t>(nslots));
    for (int s = 0; s < nslots; s++) {
        p.slots[static_cast<std::size_t>(s)].space = rowbase + perslot * s;
        p.slots[static_cast<std::size_t>(s)].disp = p.dispspace.get() + dispslot * s;
    }
    // One work area and page per worker, and one for the writer's last block.
    auto works = std::make_unique<cipherwork[]>(static_cast<std::size_t>(workers) + 1);
    auto page = std::make_unique<line[]>(maxhigh);
    for (int w = 0; w <= workers; w++) {
        initwork(&works[static_cast<std::size_t>(w)]);
    }

    std::vector<std::thread> threads;
    threads.emplace_back(reader, &p);
    for (int w = 0; w < workers; w++) {
        threads.emplace_back(worker, &p, &works[static_cast<std::size_t>(w)]);
    }
    auto halt = [&] {
        ringjoin(&p.rg, &threads);
        wipeplan(p.plan.get());
        for (int w = 0; w <= workers; w++) {
            initwork(&works[static_cast<std::size_t>(w)]);
        }
    };

    // The writer: every block in file order. The slot of the batch before is
    // kept until the next one is in hand, since a short last block takes its
    // filler from the encrypted page before it.
    const std::size_t displen = 2 + static_cast<std::size_t>(g.high) * (g.wide + 1);
    const std::uint8_t* prev = nullptr;
    int held = -1;
    long long blkn = 1;
    for (;;) {
        int s = ringnext(&p.rg);
        if (s < 0) {
            break;
        }
        const batch& b = p.slots[static_cast<std::size_t>(s)];
        for (int k = 0; k < b.nfull; k++) {
            const std::uint8_t* rows = b.rows + static_cast<std::ptrdiff_t>(k) * cells;
            emit(o, dstname, cells, rows, cells, b.disp + static_cast<std::ptrdiff_t>(k) * maxshow,
                 displen, blkn++, halt);
            prev = rows;
        }
        if (b.readerr) {
            halt();
            outclose(o, dstname, halt);
            readfailed(srcname, b.err);
        }
        if (b.tail > 0) {
            std::uint8_t* rows = b.rows + static_cast<std::ptrdiff_t>(b.nfull) * cells;
            unsigned char* disp = b.disp + static_cast<std::ptrdiff_t>(b.nfull) * maxshow;
            encrypttail(p.plan.get(), &works[static_cast<std::size_t>(workers)], page.get(), prev,
                        rows, b.tail, g, r, disp);
            emit(o, dstname, b.tail, rows, cells, disp, displen, blkn++, halt);
        }
        if (held >= 0) {
            ringrelease(&p.rg, held);
        }
        held = s;
    }
    halt();
    outclose(o, dstname, halt);
}

} // namespace

void encryptblocks(std::FILE* in, std::FILE* out, std::FILE* con, const char* srcname,
                   const char* dstname, const std::uint8_t* code, const geometry& g, rng* r,
                   int workers) {
    blockout o;
    outstart(&o, out, con);
    if (workers < 2 || g.blocks <= 1) {
        plainblocks(in, &o, srcname, dstname, code, g, r);
    } else {
        pipelineblocks(in, &o, srcname, dstname, code, g, r, workers);
    }
}
