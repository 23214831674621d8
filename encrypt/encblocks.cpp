#include "encblocks.h"

#include <cstring>

#include "blocks/pipeline.h"
#include "blocks/placed.h"
#include "cipher/display.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "container/record.h"
#include "run/progress.h"

namespace {

// The secrets of the block loop beside each worker's work area, all of them
// derived from the key or holding plaintext: the plan, and the work area and
// page of the short last block.
struct encsecrets {
    cipherplan plan;
    cipherwork tailwork;
    line page[maxhigh];
};

// What the steps of one run share, all of it only read once the run has
// started.
struct encrun {
    const placedsrc* src;
    const cipherplan* plan;
    cipherwork* works[maxworkers]; // one per worker
    int wide;
    int high;
    int cells;
    int batchblocks;
    long long size; // the size src is read to
    // The finish step's: the page and work area of the short last block,
    // and the filler generator.
    line* page;
    cipherwork* tailwork;
    rng* r;
};

// Reads batch n of full blocks at its place, with one read of the file into
// the slot's memory, to a place that lies as the data lies in the file, never
// past the size planned for. Reaching that size ends the data: its whole
// blocks go on, and a short block behind them is the batch's rest, for the
// end of the run. The file ending sooner ends it as a failure does: the
// whole blocks read go on, and no short block. A batch past the size has no
// blocks.
fixedread readblocks(void* ctx, batch* b, long long n, loopend* end) {
    auto* e = static_cast<encrun*>(ctx);
    const auto cells = static_cast<long long>(e->cells);
    const long long offset = n * cells * e->batchblocks;
    if (offset >= e->size) {
        return fixedread::last;
    }
    const long long most = cells * e->batchblocks;
    const auto want = static_cast<std::size_t>(e->size - offset < most ? e->size - offset : most);
    const std::size_t at = static_cast<std::size_t>(offset) % readalign;
    int err = 0;
    const std::size_t got = readplace(e->src, b->in + at, want, offset, &err);
    b->nblocks = static_cast<int>(got / static_cast<std::size_t>(cells));
    for (int k = 0; k < b->nblocks; k++) {
        b->blocks[k] =
            blockin{at + static_cast<std::size_t>(k * cells), static_cast<std::size_t>(cells)};
    }
    if (got == want && offset + most < e->size) {
        return fixedread::more;
    }
    if (err != 0) {
        end->readerr = err;
        return fixedread::last;
    }
    if (got < want) {
        end->data = dataend::changed;
        return fixedread::last;
    }
    const std::size_t whole = static_cast<std::size_t>(b->nblocks * cells);
    b->rest = blockin{at + whole, got - whole};
    return fixedread::last;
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
void encrypttail(void* ctx, const unsigned char* lastdst, const batch* lastread, batch* b) {
    auto* e = static_cast<encrun*>(ctx);
    if (lastread->rest.count == 0) {
        return;
    }
    const std::uint8_t* tail = lastread->in + lastread->rest.at;
    const int ntail = static_cast<int>(lastread->rest.count);
    line* page = e->page;
    const auto wide = static_cast<std::int16_t>(e->wide);
    const auto high = static_cast<std::int16_t>(e->high);
    if (lastdst != nullptr) {
        putrows(page, wide, lastdst - e->cells, e->cells);
    }
    putrows(page, wide, tail, ntail);
    fill(page, wide, high, ntail, e->r);
    unpat(page, wide, high);
    fastshuffle(e->plan, e->tailwork, page);
    std::size_t n = putcount(reinterpret_cast<char*>(b->dst), ntail);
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
    pipeshape shape = shapefor(workers, batchblocks, roomfor(g), g.blocks);
    return pipenew(&shape);
}

std::int64_t recordbytes(const geometry& g) {
    const int cells = g.wide * g.high;
    const auto full = static_cast<std::int64_t>(recordsize(cells, cells));
    const auto last = static_cast<std::int64_t>(recordsize(static_cast<int>(g.last), cells));
    return (g.blocks - 1) * full + last;
}

loopend encryptblocks(pipeline* p, const placedsrc* src, blockout* out, const std::uint8_t* code,
                      const geometry& g, rng* r) {
    const int cells = g.wide * g.high;
    auto* s = pipesecrets<encsecrets>(p);
    initwork(&s->tailwork);
    makeplan(&s->plan, &s->tailwork, code, g.wide, g.high);

    encrun e{};
    e.src = src;
    e.plan = &s->plan;
    for (int w = 0; w < pipeworkers(p); w++) {
        e.works[w] = pipework<cipherwork>(p, w);
        initwork(e.works[w]);
    }
    e.wide = g.wide;
    e.high = g.high;
    e.cells = cells;
    e.batchblocks = pipebatch(p);
    e.size = (g.blocks - 1) * cells + g.last; // src is read to the size it was planned for
    e.page = s->page;
    e.tailwork = &s->tailwork;
    e.r = r;
    pipesteps steps{&e, readblocks, nullptr, encryptone, encrypttail};
    return piperun(p, &steps, out);
}
