#include "decblocks.h"

#include <cstring>

#include "cipher/fastshuffle.h"
#include "container/number.h"
#include "container/record.h"
#include "io/pipeline.h"

namespace {

// What the steps of one run share. The reader parses each batch's records
// where they were read, in the slot's memory: it notes where each page lies
// and its count, for the batch's worker to read. What ended the data goes
// back with the last batch, as the read's word on why (a dataend).
struct decrun {
    instream* in;
    const cipherplan* plan;
    cipherwork* works; // one per worker
    int cells;
    int batchblocks;
    std::size_t room; // bytes of src a slot takes
    long counts[maxslots][maxbatch];
    std::size_t pageat[maxslots][maxbatch];
    // The reader's: bytes read but not yet taken (they lie in the slot of the
    // batch before, which nothing overwrites while they wait), and whether src
    // has ended or failed.
    const unsigned char* left;
    std::size_t nleft;
    bool ended;
};

// The number of genuine bytes of a record: its count, within 0 and the page.
std::size_t keepof(long blkcnt, int cells) {
    return static_cast<std::size_t>(blkcnt < 0 ? 0 : (blkcnt > cells ? cells : blkcnt));
}

// The bytes left over in a slot, then the rest of src: the input of a record
// whose count field is longer than a whole slot, or too long for its page to
// fit behind it. Its page is read to the slot's start, where the bytes left
// over may still lie, so they move rather than copy.
struct chain {
    const unsigned char* p;
    std::size_t n;
    instream* rest;
};

long fromchain(void* from, void* out, std::size_t n, int* err) {
    auto* c = static_cast<chain*>(from);
    if (c->n > 0) {
        std::size_t k = n < c->n ? n : c->n;
        std::memmove(out, c->p, k);
        c->p += k;
        c->n -= k;
        return static_cast<long>(k);
    }
    std::size_t got = inread(c->rest, out, n);
    if (got == 0 && c->rest->err != 0) {
        *err = c->rest->err;
        return -1;
    }
    return static_cast<long>(got);
}

// What ends the data at a record that is not whole and never will be, its
// count field read as f: a failing read, the regular end, a damaged count
// field, or a page cut short.
readend endat(const decrun* d, field f) {
    if (d->in->err != 0) {
        return readend{true, static_cast<int>(dataend::regular), d->in->err};
    }
    dataend why = dataend::truncated;
    if (f != field::got) {
        why = f == field::end ? dataend::regular : dataend::damaged;
    }
    return readend{true, static_cast<int>(why), 0};
}

// Reads a record that does not fit in a whole slot, its count field byte by
// byte, from what is left in the slot and then from src; its page goes to the
// slot's start.
readend longrecord(decrun* d, batch* b, unsigned char* buf, std::size_t have) {
    chain c{buf, have, d->in};
    unsigned char one = 0;
    instream s{};
    insourced(&s, fromchain, &c, &one, 1);
    long blkcnt = 0;
    field f = getnum(&s, &blkcnt);
    const auto cells = static_cast<std::size_t>(d->cells);
    if (f != field::got || s.err != 0 || inread(&s, buf, cells) < cells) {
        d->ended = true;
        return endat(d, s.err != 0 ? field::got : f);
    }
    d->pageat[b->slot][0] = 0;
    d->counts[b->slot][0] = blkcnt;
    b->nblocks = 1;
    d->left = c.p;
    d->nleft = c.n;
    return readend{false, 0, 0};
}

// Reads up to a batch of complete records with as few reads of src as it
// takes, straight into the slot, and parses them there: each count field and
// its page. What ends the data ends the batch behind its complete records; a
// record not wholly read waits for the next batch, moved to its slot's start.
readend readrecords(void* ctx, batch* b) {
    auto* d = static_cast<decrun*>(ctx);
    const auto cells = static_cast<std::size_t>(d->cells);
    unsigned char* buf = b->in;
    if (d->nleft > 0) {
        std::memmove(buf, d->left, d->nleft);
    }
    std::size_t have = d->nleft;
    if (!d->ended) {
        const std::size_t want = d->room - have;
        const std::size_t got = inread(d->in, buf + have, want);
        have += got;
        d->ended = got < want;
    }
    std::size_t pos = 0;
    while (b->nblocks < d->batchblocks) {
        instream m{};
        inmemory(&m, buf + pos, have - pos);
        long blkcnt = 0;
        field f = getnum(&m, &blkcnt);
        const std::size_t page = pos + static_cast<std::size_t>(m.offset);
        if (!d->ended && (page == have || have - page < cells)) {
            break; // the record goes on beyond what was read
        }
        if (f != field::got || have - page < cells) {
            return endat(d, f);
        }
        d->pageat[b->slot][b->nblocks] = page;
        d->counts[b->slot][b->nblocks++] = blkcnt;
        pos = page + cells;
    }
    if (b->nblocks == 0 && pos == 0 && have == d->room) {
        return longrecord(d, b, buf, have);
    }
    d->left = buf + pos;
    d->nleft = have - pos;
    return readend{false, 0, 0};
}

// Restores record k of a batch and renders its genuine bytes and its
// progress message. The whole page is restored; the bytes behind the genuine
// ones are the next block's to overwrite.
void decryptone(void* ctx, int worker, batch* b, int k) {
    auto* d = static_cast<decrun*>(ctx);
    const unsigned char* page = b->in + d->pageat[b->slot][k];
    fastdecrypt(d->plan, &d->works[worker], page, b->dst + dststart(b, k));
    b->dstend[k] = dststart(b, k) + keepof(d->counts[b->slot][k], d->cells);
    b->conend[k] = constart(b, k) + putprogress(b->con + constart(b, k), b->first + k);
}

// The shape of the block loop's pipeline for a geometry, a number of workers
// and the blocks per batch, with its secrets: the plan and a work area per
// worker, derived from the key or holding plaintext.
pipeshape shapeof(int cells, int workers, int batchblocks, std::size_t* workat) {
    const auto page = static_cast<std::size_t>(cells);
    pipeshape shape = shapefor(workers, batchblocks, page + countsize, page, progresssize);
    *workat = linesup(sizeof(cipherplan));
    shape.extra = *workat + sizeof(cipherwork) * static_cast<std::size_t>(shape.workers);
    return shape;
}

} // namespace

pipeline* decryptspace(std::int16_t wide, std::int16_t high, int workers, int batchblocks) {
    std::size_t workat = 0;
    pipeshape shape = shapeof(wide * high, workers, batchblocks, &workat);
    return pipenew(&shape);
}

decend decryptblocks(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                     std::int16_t wide, std::int16_t high) {
    decend end{};
    const int cells = wide * high;
    std::size_t workat = 0;
    const pipeshape shape = shapeof(cells, pipeworkers(p), pipebatch(p), &workat);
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
    d.room = shape.incap;
    d.left = nullptr;
    d.nleft = 0;
    d.ended = false;
    pipesteps steps{&d, readrecords, decryptone};
    pipeend pe = piperun(p, &steps, out);
    end.data = static_cast<dataend>(pe.code);
    end.loop.readerr = pe.readerr;
    end.loop.writeerr = pe.writeerr;
    pipefree(p);
    return end;
}
