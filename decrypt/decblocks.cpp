#include "decblocks.h"

#include <cstring>

#include "blocks/pipeline.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "container/record.h"
#include "run/progress.h"

namespace {

// What the steps of one run share. The reader parses each batch's records
// where they were read, in the slot's memory: it notes in the batch where
// each page lies and its genuine bytes, for the batch's worker to read.
// What ended the data goes back with the last batch.
struct decrun {
    instream* in;
    const cipherplan* plan;
    cipherwork* works[maxworkers]; // one per worker
    int cells;
    int batchblocks;
    std::size_t room; // bytes of src a slot takes
    long long size;   // src's size at open: where its data end, unless it was cut
    // The reader's: bytes read but not yet taken (they lie in the slot of the
    // batch before, which nothing overwrites while they wait), and whether src
    // has ended or failed.
    const unsigned char* left;
    std::size_t nleft;
    bool ended;
};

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

// What ends the data at a record that is not whole and never will be, as
// the record reader found it: a failing read, the regular end, a damaged
// count field, or a page cut short; src's end, in place of a count or inside
// a page, before the size it had at open, is a src cut while it was read.
// Returns true: no batch follows.
bool endrecords(const decrun* d, recordread r, loopend* end) {
    if (d->in->err != 0) {
        end->readerr = d->in->err;
        return true;
    }
    end->data = recordsend(r);
    if (end->data != dataend::damaged && d->in->offset < d->size) {
        end->data = dataend::changed;
    }
    return true;
}

// Reads a record that does not fit in a whole slot, its count field byte by
// byte, from what is left in the slot and then from src; its page goes to the
// slot's start.
bool longrecord(decrun* d, batch* b, unsigned char* buf, std::size_t have, loopend* end) {
    chain c{buf, have, d->in};
    unsigned char one = 0;
    instream s{};
    insourced(&s, fromchain, &c, &one, 1);
    std::size_t keep = 0;
    recordread r = getrecord(&s, d->cells, buf, &keep);
    if (r != recordread::whole) {
        d->ended = true;
        return endrecords(d, r, end);
    }
    b->blocks[0] = blockin{0, keep};
    b->nblocks = 1;
    d->left = c.p;
    d->nleft = c.n;
    return false;
}

// Reads up to a batch of complete records with as few reads of src as it
// takes, straight into the slot, and finds them there: each count field and
// its page. What ends the data ends the batch behind its complete records; a
// record not wholly read waits for the next batch, moved to its slot's start.
bool readrecords(void* ctx, batch* b, loopend* end) {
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
        std::size_t at = 0;
        std::size_t keep = 0;
        recordread r = findrecord(buf + pos, have - pos, d->cells, !d->ended, &at, &keep);
        if (r == recordread::partial) {
            break; // the record goes on beyond what was read
        }
        if (r != recordread::whole) {
            return endrecords(d, r, end);
        }
        b->blocks[b->nblocks++] = blockin{pos + at, keep};
        pos += at + cells;
    }
    if (b->nblocks == 0 && pos == 0 && have == d->room) {
        return longrecord(d, b, buf, have, end);
    }
    d->left = buf + pos;
    d->nleft = have - pos;
    return false;
}

// Restores record k of a batch and renders its genuine bytes and its
// progress message. The whole page is restored; the bytes behind the genuine
// ones are the next block's to overwrite.
void decryptone(void* ctx, int worker, batch* b, int k) {
    auto* d = static_cast<decrun*>(ctx);
    const unsigned char* page = b->in + b->blocks[k].at;
    fastdecrypt(d->plan, d->works[worker], page, b->dst + dststart(b, k));
    b->dstend[k] = dststart(b, k) + b->blocks[k].count;
    b->conend[k] = constart(b, k) + putprogress(b->con + constart(b, k), b->first + k);
}

// What a block of the loop takes of a batch for a page of so many cells, and
// the secrets of the loop: the plan, and a work area per worker, derived from
// the key or holding plaintext.
blockroom roomfor(int cells) {
    const auto page = static_cast<std::size_t>(cells);
    blockroom r{};
    r.in = page + countsize;
    r.dst = page;
    r.con = progresssize;
    r.secrets = sizeof(cipherplan);
    r.worksize = sizeof(cipherwork);
    return r;
}

} // namespace

dataend recordsend(recordread r) {
    return r == recordread::end       ? dataend::regular
           : r == recordread::damaged ? dataend::damaged
                                      : dataend::truncated;
}

pipeline* decryptspace(std::int16_t wide, std::int16_t high, int workers, int batchblocks) {
    pipeshape shape = shapefor(workers, batchblocks, roomfor(wide * high));
    return pipenew(&shape);
}

loopend decryptblocks(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                      std::int16_t wide, std::int16_t high, std::int64_t size) {
    auto* plan = pipesecrets<cipherplan>(p);
    makeplan(plan, code, wide, high);

    decrun d{};
    d.in = in;
    d.plan = plan;
    for (int w = 0; w < pipeworkers(p); w++) {
        d.works[w] = pipework<cipherwork>(p, w);
        initwork(d.works[w]);
    }
    d.cells = wide * high;
    d.batchblocks = pipebatch(p);
    d.room = pipeincap(p);
    d.size = size;
    d.left = nullptr;
    d.nleft = 0;
    d.ended = false;
    pipesteps steps{&d, readrecords, decryptone, nullptr};
    return piperun(p, &steps, out);
}
