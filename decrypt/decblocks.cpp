#include "decblocks.h"

#include <cstring>

#include "blocks/pipeline.h"
#include "blocks/placed.h"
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
    // src read at places, or null; where its records start, the bytes of a
    // full record (its count field as encrypt writes it, and its page), and
    // how many of them lie wholly within its size at open. Read only once the
    // run has started.
    const placedsrc* src;
    std::int64_t start;
    std::size_t record;
    long long places;
    // The reader's in turn: bytes read but not yet taken (they lie in the slot
    // of the batch before, which nothing overwrites while they wait), and
    // whether src has ended or failed; and src from a place on, once the reads
    // in turn take over from the reads at places.
    const unsigned char* left;
    std::size_t nleft;
    bool ended;
    placedfrom from;
    instream rest;
    unsigned char one;
};

// What ends the data at a record that is not whole and never will be, as
// the record reader found it (with the system's error err of a failing read,
// and the bytes of src read by then): a failing read, the regular end, a
// damaged count field, or a page cut short; src's end, in place of a count or
// inside a page, before the size it had at open, is a src cut while it was
// read. Returns true: no batch follows.
bool endrecords(const decrun* d, recordread r, int err, std::int64_t read, loopend* end) {
    if (err != 0) {
        end->readerr = err;
        return true;
    }
    end->data = recordsend(r);
    if (end->data != dataend::damaged && read < d->size) {
        end->data = dataend::changed;
    }
    return true;
}

// The bytes of src that the reads in turn have read: from its start, or at
// places up to where they took over.
std::int64_t readsofar(const decrun* d) {
    return d->src != nullptr ? d->from.at : d->in->offset;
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
        return endrecords(d, r, d->in->err, readsofar(d), end);
    }
    b->blocks[0] = blockin{0, keep};
    b->nblocks = 1;
    d->left = c.p;
    d->nleft = c.n;
    return false;
}

// Reads up to a batch of complete records in turn, with as few reads of src
// as it takes, straight into the slot, and finds them there: each count field
// and its page. What ends the data ends the batch behind its complete
// records; a record not wholly read waits for the next batch, moved to its
// slot's start. Where the reads at places hand over, src is read from the
// place of the batch's first record on.
bool readrecords(void* ctx, batch* b, loopend* end) {
    auto* d = static_cast<decrun*>(ctx);
    const auto cells = static_cast<std::size_t>(d->cells);
    if (d->src != nullptr && d->in != &d->rest) {
        d->from =
            placedfrom{d->src, d->start + (b->first - 1) * static_cast<std::int64_t>(d->record)};
        insourced(&d->rest, fromplace, &d->from, &d->one, 1);
        d->in = &d->rest;
    }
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
            return endrecords(d, r, d->in->err, readsofar(d), end);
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

// Reads on from the place at, where the reads at places stop in batch b, as
// a stream into the rest of its slot, for a file whose last records are not
// at their places (the short last one that encrypt writes, white space behind
// it): when the data ends there, the batch is the last; else its records from
// block k on are dropped, and the reads in turn take over from block k.
fixedread readtail(const decrun* d, batch* b, int k, std::int64_t at, loopend* end) {
    const auto cells = static_cast<std::size_t>(d->cells);
    const std::size_t from = b->nblocks > 0 ? b->blocks[k - 1].at + cells : at % readalign;
    unsigned char* buf = b->in + from;
    const std::size_t room = d->room - from;
    int err = 0;
    const std::size_t have = readplace(d->src, buf, room, at, &err);
    const bool ended = have < room;
    std::size_t pos = 0;
    for (;;) {
        std::size_t page = 0;
        std::size_t keep = 0;
        const recordread r = findrecord(buf + pos, have - pos, d->cells, !ended, &page, &keep);
        if (r == recordread::partial || (r == recordread::whole && b->nblocks == d->batchblocks)) {
            b->nblocks = k; // the data goes on beyond the slot
            return fixedread::inturn;
        }
        if (r != recordread::whole) {
            endrecords(d, r, err, at + static_cast<std::int64_t>(have), end);
            return fixedread::last;
        }
        b->blocks[b->nblocks++] = blockin{from + pos + page, keep};
        pos += page + cells;
    }
}

// Reads batch n of records at its place, with one read of the file into the
// slot's memory, to a place that lies as the data lies in the file, and finds
// them there. Records that are not at their places, and the end of the data,
// are read as readtail reads them. src ending before its size at open ends
// the data as changed, behind the whole records read; a failing read ends it
// likewise. A batch past the records at their places has no blocks.
fixedread readplaces(void* ctx, batch* b, long long n, loopend* end) {
    auto* d = static_cast<decrun*>(ctx);
    const long long first = n * d->batchblocks; // records before the batch's
    if (first > d->places) {
        return fixedread::last;
    }
    const long long count = d->places - first < d->batchblocks ? d->places - first : d->batchblocks;
    const std::int64_t at = d->start + first * static_cast<std::int64_t>(d->record);
    const std::size_t align = static_cast<std::size_t>(at) % readalign;
    const std::size_t want = static_cast<std::size_t>(count) * d->record;
    int err = 0;
    const std::size_t have = readplace(d->src, b->in + align, want, at, &err);
    const std::size_t countlen = d->record - static_cast<std::size_t>(d->cells);
    int k = 0;
    for (; k < count && static_cast<std::size_t>(k + 1) * d->record <= have; k++) {
        const std::size_t rec = align + static_cast<std::size_t>(k) * d->record;
        std::size_t page = 0;
        std::size_t keep = 0;
        if (findrecord(b->in + rec, d->record, d->cells, true, &page, &keep) != recordread::whole ||
            page != countlen) {
            break; // a record of another length: not at its place
        }
        b->blocks[k] = blockin{rec + page, keep};
    }
    b->nblocks = k;
    if (k == d->batchblocks) {
        return fixedread::more;
    }
    if (static_cast<std::size_t>(k) * d->record + d->record > have && k < count) {
        // src ended, or a read failed, inside a record that lies before the
        // size src had at open (the places end there).
        endrecords(d, recordread::cut, err, at + static_cast<std::int64_t>(have), end);
        return fixedread::last;
    }
    return readtail(d, b, k,
                    at + static_cast<std::int64_t>(k) * static_cast<std::int64_t>(d->record), end);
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
    r.inslack = readalign;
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

pipeline* decryptspace(std::int16_t wide, std::int16_t high, int workers, int batchblocks,
                       long long most) {
    pipeshape shape = shapefor(workers, batchblocks, roomfor(wide * high), most);
    return pipenew(&shape);
}

loopend decryptblocks(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                      std::int16_t wide, std::int16_t high, std::int64_t size,
                      const placedsrc* src) {
    auto* plan = pipesecrets<cipherplan>(p);
    decrun d{};
    d.in = in;
    d.plan = plan;
    for (int w = 0; w < pipeworkers(p); w++) {
        d.works[w] = pipework<cipherwork>(p, w);
        initwork(d.works[w]);
    }
    makeplan(plan, d.works[0], code, wide, high);
    d.cells = wide * high;
    d.batchblocks = pipebatch(p);
    d.room = pipeincap(p);
    d.size = size;
    d.src = src;
    if (src != nullptr) {
        d.start = in->offset;
        d.record = recordsize(d.cells, d.cells);
        d.places = size > d.start ? (size - d.start) / static_cast<std::int64_t>(d.record) : 0;
    }
    d.left = nullptr;
    d.nleft = 0;
    d.ended = false;
    pipesteps steps{&d, src != nullptr ? readplaces : nullptr, readrecords, decryptone, nullptr};
    return piperun(p, &steps, out);
}
