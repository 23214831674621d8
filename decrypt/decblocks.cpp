#include "decblocks.h"

#include "cipher/fastshuffle.h"
#include "container/number.h"
#include "io/pipeline.h"

namespace {

// What the steps of one run share. The counts of each slot's records are the
// reader's to write and its batch's worker's to read.
struct decrun {
    instream* in;
    const cipherplan* plan;
    cipherwork* works; // one per worker
    int cells;
    int batchblocks;
    long counts[maxslots][maxbatch];
    dataend data; // the reader's: what ended the data
};

// The number of genuine bytes of a record: its count, within 0 and the page.
std::size_t keepof(long blkcnt, int cells) {
    return static_cast<std::size_t>(blkcnt < 0 ? 0 : (blkcnt > cells ? cells : blkcnt));
}

// Reads up to a batch of complete records: each count field and its page.
// What ends the data ends the batch behind its complete records.
readend readrecords(void* ctx, batch* b) {
    auto* d = static_cast<decrun*>(ctx);
    const auto cells = static_cast<std::size_t>(d->cells);
    while (b->nblocks < d->batchblocks) {
        long blkcnt = 0;
        field f = getnum(d->in, &blkcnt);
        if (d->in->err != 0) {
            return readend{true, 0, d->in->err};
        }
        if (f != field::got) {
            d->data = f == field::end ? dataend::regular : dataend::damaged;
            return readend{true, 0, 0};
        }
        unsigned char* page = b->in + static_cast<std::size_t>(b->nblocks) * cells;
        if (inread(d->in, page, cells) < cells) {
            d->data = dataend::truncated;
            return readend{true, 0, d->in->err};
        }
        d->counts[b->slot][b->nblocks++] = blkcnt;
    }
    return readend{false, 0, 0};
}

// Restores record k of a batch and renders its genuine bytes and its
// progress message. The whole page is restored in place; the bytes behind
// the genuine ones are the next block's to overwrite.
void decryptone(void* ctx, int worker, batch* b, int k) {
    auto* d = static_cast<decrun*>(ctx);
    const unsigned char* page = b->in + static_cast<std::size_t>(k) * d->cells;
    fastdecrypt(d->plan, &d->works[worker], page, b->dst + dststart(b, k));
    b->dstend[k] = dststart(b, k) + keepof(d->counts[b->slot][k], d->cells);
    b->conend[k] = constart(b, k) + putprogress(b->con + constart(b, k), b->first + k);
}

// n rounded up to a whole number of cache lines.
std::size_t roundup(std::size_t n) {
    constexpr std::size_t line = 64;
    return (n + line - 1) / line * line;
}

} // namespace

decend decryptblocks(instream* in, blockout* out, const std::uint8_t* code, std::int16_t wide,
                     std::int16_t high, int workers) {
    decend end{};
    const int cells = wide * high;
    const auto page = static_cast<std::size_t>(cells);
    pipeshape shape = shapefor(workers, page, page, progresssize);
    // The plan and a work area per worker: secrets, derived from the key or
    // holding plaintext.
    const std::size_t workat = roundup(sizeof(cipherplan));
    shape.extra = workat + sizeof(cipherwork) * static_cast<std::size_t>(shape.workers);
    pipeline* p = pipenew(&shape);
    if (p == nullptr) {
        end.loop.nomemory = true;
        return end;
    }
    unsigned char* mem = pipeextra(p);
    auto* plan = reinterpret_cast<cipherplan*>(mem);
    auto* works = reinterpret_cast<cipherwork*>(mem + workat);
    makeplan(plan, code, wide, high);
    for (int w = 0; w < shape.workers; w++) {
        initwork(&works[w]);
    }

    decrun d{};
    d.in = in;
    d.plan = plan;
    d.works = works;
    d.cells = cells;
    d.batchblocks = shape.batchblocks;
    d.data = dataend::regular;
    pipesteps steps{&d, readrecords, decryptone};
    pipeend pe = piperun(p, &steps, out);
    end.data = d.data;
    end.loop.readerr = pe.readerr;
    end.loop.writeerr = pe.writeerr;
    pipefree(p);
    return end;
}
