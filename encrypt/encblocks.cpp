#include "encblocks.h"

#include <cstring>

#include "cipher/display.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "container/record.h"
#include "io/pipeline.h"

namespace {

// The system copies file data fastest into memory that lies as the data lies
// in the file, to this many bytes; each batch is read to such a place.
constexpr std::size_t readalign = 64;

// What the steps of one run share. Everything but the reader's own fields is
// only read once the run has started.
struct encrun {
    instream* in;
    const cipherplan* plan;
    cipherwork* works; // one per worker
    int wide;
    int high;
    int cells;
    int batchblocks;
    std::size_t inat[maxslots]; // where each slot's blocks start in its in
    // The reader's: where it stands in the file, the size it reads to, and
    // the short last block once read.
    long long offset;
    long long size;
    const std::uint8_t* tail;
    int ntail;
};

// The read step's word for a src that ended before the size it was planned
// for: it was cut or replaced while it was read.
constexpr int srcchanged = 1;

// Reads a batch of full blocks with one read of the file into the slot's
// memory, never past the size planned for. Reaching that size ends the data:
// its whole blocks go on, and a short block behind them is kept for the end
// of the run. The file ending sooner ends it as a failure does: the whole
// blocks read go on, and no short block.
readend readblocks(void* ctx, batch* b) {
    auto* e = static_cast<encrun*>(ctx);
    const auto cells = static_cast<std::size_t>(e->cells);
    const auto left = static_cast<std::size_t>(e->size - e->offset);
    const std::size_t most = cells * static_cast<std::size_t>(e->batchblocks);
    const std::size_t want = left < most ? left : most;
    const std::size_t at = static_cast<std::size_t>(e->offset) % readalign;
    e->inat[b->slot] = at;
    std::size_t n = inread(e->in, b->in + at, want);
    e->offset += static_cast<long long>(n);
    b->nblocks = static_cast<int>(n / cells);
    if (n == want && e->offset < e->size) {
        return readend{false, 0, 0};
    }
    if (e->in->err != 0) {
        return readend{true, 0, e->in->err};
    }
    if (n < want) {
        return readend{true, srcchanged, 0};
    }
    if (n % cells != 0) {
        e->tail = b->in + at + static_cast<std::size_t>(b->nblocks) * cells;
        e->ntail = static_cast<int>(n % cells);
    }
    return readend{true, 0, 0};
}

// Encrypts full block k of a batch and renders its record, its page display
// and its progress message.
void encryptone(void* ctx, int worker, batch* b, int k) {
    auto* e = static_cast<encrun*>(ctx);
    const std::uint8_t* rows = b->in + e->inat[b->slot] + static_cast<std::size_t>(k) * e->cells;
    unsigned char* rec = b->dst + dststart(b, k);
    std::size_t n = putcount(reinterpret_cast<char*>(rec), e->cells);
    fastencrypt(e->plan, &e->works[worker], rows, rec + n);
    b->dstend[k] = dststart(b, k) + n + static_cast<std::size_t>(e->cells);
    unsigned char* con = b->con + constart(b, k);
    std::size_t shown = showrows(rec + n, static_cast<std::int16_t>(e->wide),
                                 static_cast<std::int16_t>(e->high), con);
    b->conend[k] = constart(b, k) + shown + putprogress(con + shown, b->first + k);
}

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

// The memory of the short last block: its page, its record and its console text.
struct tailspace {
    line page[maxhigh];
    unsigned char rec[countsize + pagesize];
    unsigned char con[maxshow + progresssize];
};

// Encrypts the short last block of n bytes and writes it as the block after
// the blocks written; its filler comes from the page as the block before left
// it: the encrypted block prev in row order, or the page as it started when
// there is none. Returns the system's error when dst refused it, or 0.
int writetail(const encrun* e, cipherwork* work, tailspace* t, const std::uint8_t* prev,
              long long blkn, rng* r, blockout* out) {
    const auto wide = static_cast<std::int16_t>(e->wide);
    const auto high = static_cast<std::int16_t>(e->high);
    if (prev != nullptr) {
        putrows(t->page, wide, prev, e->cells);
    }
    putrows(t->page, wide, e->tail, e->ntail);
    fill(t->page, wide, high, e->ntail, r);
    unpat(t->page, wide, high);
    fastshuffle(e->plan, work, t->page);
    std::size_t n = putcount(reinterpret_cast<char*>(t->rec), e->ntail);
    getrows(t->page, wide, t->rec + n, e->cells);
    std::size_t dstend = n + static_cast<std::size_t>(e->cells);
    std::size_t shown = showbuf(t->page, wide, high, t->con);
    std::size_t conend = shown + putprogress(t->con + shown, blkn);
    outbatch o{t->rec, t->con, 1, &dstend, &conend};
    return outbatches(out, &o, 1);
}

// Where the program's secrets lie in the pipeline's memory, and its shape:
// the plan, a work area per worker and one more for the last block, and its
// page, all of them derived from the key or holding plaintext.
struct enclayout {
    pipeshape shape;
    std::size_t workat;
    std::size_t tailat;
};

// The layout of the block loop for a geometry, a number of workers and the
// blocks per batch.
enclayout layoutfor(const geometry& g, int workers, int batchblocks) {
    enclayout l{};
    const int cells = g.wide * g.high;
    const auto record = countsize + static_cast<std::size_t>(cells);
    const std::size_t shown = showsize(g.wide, g.high) + progresssize;
    l.shape = shapefor(workers, batchblocks, static_cast<std::size_t>(cells), record, shown);
    l.shape.incap += readalign;
    l.workat = linesup(sizeof(cipherplan));
    l.tailat =
        l.workat + linesup(sizeof(cipherwork) * static_cast<std::size_t>(l.shape.workers + 1));
    l.shape.extra = l.tailat + sizeof(tailspace);
    return l;
}

} // namespace

pipeline* encryptspace(const geometry& g, int workers, int batchblocks) {
    enclayout l = layoutfor(g, workers, batchblocks);
    return pipenew(&l.shape);
}

loopend encryptblocks(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                      const geometry& g, rng* r) {
    loopend end{};
    const int cells = g.wide * g.high;
    const enclayout l = layoutfor(g, pipeworkers(p), pipebatch(p));
    unsigned char* mem = pipeextra(p);
    auto* plan = reinterpret_cast<cipherplan*>(mem);
    auto* works = reinterpret_cast<cipherwork*>(mem + l.workat);
    auto* tail = reinterpret_cast<tailspace*>(mem + l.tailat);
    makeplan(plan, code, g.wide, g.high);
    for (int w = 0; w <= l.shape.workers; w++) {
        initwork(&works[w]);
    }

    encrun e{};
    e.in = in;
    e.plan = plan;
    e.works = works;
    e.wide = g.wide;
    e.high = g.high;
    e.cells = cells;
    e.batchblocks = l.shape.batchblocks;
    e.offset = 0;                             // src is read from its start ...
    e.size = (g.blocks - 1) * cells + g.last; // ... to the size it was planned for
    pipesteps steps{&e, readblocks, encryptone};
    pipeend pe = piperun(p, &steps, out);
    end.readerr = pe.readerr;
    end.writeerr = pe.writeerr;
    end.changed = pe.code == srcchanged;
    if (end.writeerr == 0 && e.tail != nullptr) {
        const std::uint8_t* prev = pe.lastdst != nullptr ? pe.lastdst - cells : nullptr;
        end.writeerr = writetail(&e, &works[l.shape.workers], tail, prev, pe.blocks + 1, r, out);
    }
    pipefree(p);
    return end;
}
