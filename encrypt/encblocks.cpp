#include "encblocks.h"

#include <cstring>

#include "blocks/pipeline.h"
#include "cipher/display.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "container/record.h"
#include "run/progress.h"

namespace {

// The system copies file data fastest into memory that lies as the data lies
// in the file, to this many bytes; each batch is read to such a place.
constexpr std::size_t readalign = 64;

// The secrets of the block loop beside each worker's work area, all of them
// derived from the key or holding plaintext: the plan, and the work area and
// page of the short last block.
struct encsecrets {
    cipherplan plan;
    cipherwork tailwork;
    line page[maxhigh];
};

// What the steps of one run share. Everything but the reader's own fields is
// only read once the run has started.
struct encrun {
    instream* in;
    const cipherplan* plan;
    cipherwork* works[maxworkers]; // one per worker
    int wide;
    int high;
    int cells;
    int batchblocks;
    // The reader's: where it stands in the file, the size it reads to, and
    // the short last block once read.
    long long offset;
    long long size;
    const std::uint8_t* tail;
    int ntail;
    // The finish step's: the page and work area of the short last block,
    // and the filler generator.
    line* page;
    cipherwork* tailwork;
    rng* r;
};

// Reads a batch of full blocks with one read of the file into the slot's
// memory, never past the size planned for. Reaching that size ends the data:
// its whole blocks go on, and a short block behind them is kept for the end
// of the run. The file ending sooner ends it as a failure does: the whole
// blocks read go on, and no short block.
bool readblocks(void* ctx, batch* b, loopend* end) {
    auto* e = static_cast<encrun*>(ctx);
    const auto cells = static_cast<std::size_t>(e->cells);
    const auto left = static_cast<std::size_t>(e->size - e->offset);
    const std::size_t most = cells * static_cast<std::size_t>(e->batchblocks);
    const std::size_t want = left < most ? left : most;
    const std::size_t at = static_cast<std::size_t>(e->offset) % readalign;
    std::size_t n = inread(e->in, b->in + at, want);
    e->offset += static_cast<long long>(n);
    b->nblocks = static_cast<int>(n / cells);
    for (int k = 0; k < b->nblocks; k++) {
        b->blocks[k] = blockin{at + static_cast<std::size_t>(k) * cells, cells};
    }
    if (n == want && e->offset < e->size) {
        return false;
    }
    if (e->in->err != 0) {
        end->readerr = e->in->err;
        return true;
    }
    if (n < want) {
        end->data = dataend::changed;
        return true;
    }
    if (n % cells != 0) {
        e->tail = b->in + at + static_cast<std::size_t>(b->nblocks) * cells;
        e->ntail = static_cast<int>(n % cells);
    }
    return true;
}

// Encrypts full block k of a batch and renders its record, its page display
// and its progress message.
void encryptone(void* ctx, int worker, batch* b, int k) {
    auto* e = static_cast<encrun*>(ctx);
    const std::uint8_t* rows = b->in + b->blocks[k].at;
    unsigned char* rec = b->dst + dststart(b, k);
    std::size_t n = putcount(reinterpret_cast<char*>(rec), e->cells);
    fastencrypt(e->plan, e->works[worker], rows, rec + n);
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

// The finish step: encrypts the short last block, when src has one, as the
// block after the blocks written; its filler comes from the page as the
// block before left it: the encrypted page at the end of the last record
// written, or the page as it started when there is none.
void encrypttail(void* ctx, const unsigned char* lastdst, batch* b) {
    auto* e = static_cast<encrun*>(ctx);
    if (e->tail == nullptr) {
        return;
    }
    line* page = e->page;
    const auto wide = static_cast<std::int16_t>(e->wide);
    const auto high = static_cast<std::int16_t>(e->high);
    if (lastdst != nullptr) {
        putrows(page, wide, lastdst - e->cells, e->cells);
    }
    putrows(page, wide, e->tail, e->ntail);
    fill(page, wide, high, e->ntail, e->r);
    unpat(page, wide, high);
    fastshuffle(e->plan, e->tailwork, page);
    std::size_t n = putcount(reinterpret_cast<char*>(b->dst), e->ntail);
    getrows(page, wide, b->dst + n, e->cells);
    b->dstend[0] = n + static_cast<std::size_t>(e->cells);
    std::size_t shown = showbuf(page, wide, high, b->con);
    b->conend[0] = shown + putprogress(b->con + shown, b->first);
    b->nblocks = 1;
}

// What a block of the loop takes of a batch for a geometry, and the secrets
// of the loop: each batch is read to a place as the data lies in the file.
blockroom roomfor(const geometry& g) {
    const auto cells = static_cast<std::size_t>(g.wide * g.high);
    blockroom r{};
    r.in = cells;
    r.inslack = readalign;
    r.dst = countsize + cells;
    r.con = showsize(g.wide, g.high) + progresssize;
    r.secrets = sizeof(encsecrets);
    r.worksize = sizeof(cipherwork);
    return r;
}

} // namespace

pipeline* encryptspace(const geometry& g, int workers, int batchblocks) {
    pipeshape shape = shapefor(workers, batchblocks, roomfor(g));
    return pipenew(&shape);
}

loopend encryptblocks(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                      const geometry& g, rng* r) {
    const int cells = g.wide * g.high;
    auto* s = pipesecrets<encsecrets>(p);
    makeplan(&s->plan, code, g.wide, g.high);
    initwork(&s->tailwork);

    encrun e{};
    e.in = in;
    e.plan = &s->plan;
    for (int w = 0; w < pipeworkers(p); w++) {
        e.works[w] = pipework<cipherwork>(p, w);
        initwork(e.works[w]);
    }
    e.wide = g.wide;
    e.high = g.high;
    e.cells = cells;
    e.batchblocks = pipebatch(p);
    e.offset = 0;                             // src is read from its start ...
    e.size = (g.blocks - 1) * cells + g.last; // ... to the size it was planned for
    e.page = s->page;
    e.tailwork = &s->tailwork;
    e.r = r;
    pipesteps steps{&e, readblocks, encryptone, encrypttail};
    return piperun(p, &steps, out);
}
