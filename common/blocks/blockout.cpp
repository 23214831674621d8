#include "blocks/blockout.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// Writes console text. The console is not dst: what it refuses is not a
// failure of the run, and is not tried again.
void showtext(blockout* o, const outpiece* pieces, int n) {
    int err = 0;
    writepieces(o->con, pieces, n, &err);
    for (int k = n - 1; k >= 0; k--) {
        if (pieces[k].n > 0) {
            o->midline = static_cast<const unsigned char*>(pieces[k].p)[pieces[k].n - 1] != '\n';
            break;
        }
    }
}

// The dst bytes of a batch.
std::size_t dstof(const outbatch& b) {
    return b.nblocks > 0 ? b.dstend[b.nblocks - 1] : 0;
}

// The blocks that wait, as a batch.
outbatch heldbatch(const outheld* h) {
    return outbatch{h->dst, h->con, h->nblocks, h->dstend, h->conend};
}

// Shows the console text of the blocks of the n batches that end within the
// first upto bytes of their dst bytes, and counts them as written.
void showwhole(blockout* o, const outbatch* b, int n, std::size_t upto) {
    outpiece con[maxoutbatches + 1] = {};
    int k = 0;
    for (; k < n; k++) {
        int whole = 0;
        while (whole < b[k].nblocks && b[k].dstend[whole] <= upto) {
            whole++;
        }
        con[k] = {b[k].con, whole > 0 ? b[k].conend[whole - 1] : 0};
        o->blocks += whole;
        if (whole < b[k].nblocks) {
            k++;
            break;
        }
        upto -= dstof(b[k]);
    }
    showtext(o, con, k);
}

// Whether the blocks of the n batches that end past byte cut of their dst
// bytes fit in h: their bytes from cut on, their number and their text.
bool fitsheld(const outheld* h, const outbatch* b, int n, std::size_t cut) {
    int blocks = 0;
    std::size_t text = 0;
    std::size_t base = 0; // where batch k's dst bytes start among all of them
    for (int k = 0; k < n; k++) {
        for (int j = 0; j < b[k].nblocks; j++) {
            if (base + b[k].dstend[j] > cut) {
                blocks++;
                text += b[k].conend[j] - (j > 0 ? b[k].conend[j - 1] : 0);
            }
        }
        base += dstof(b[k]);
    }
    return blocks <= maxheld && text <= h->concap && base - cut <= outunit;
}

// Keeps in h the blocks of the n batches that end past byte cut of their dst
// bytes: their bytes from cut on and their text. The blocks that wait
// already may be among them, in h itself: they move to its start.
void hold(outheld* h, const outbatch* b, int n, std::size_t cut) {
    int held = 0;
    std::size_t dst = 0;
    std::size_t con = 0;
    std::size_t base = 0;
    for (int k = 0; k < n; k++) {
        for (int j = 0; j < b[k].nblocks; j++) {
            const std::size_t from = j > 0 ? b[k].dstend[j - 1] : 0;
            const std::size_t end = b[k].dstend[j];
            if (base + end <= cut) {
                continue;
            }
            const std::size_t skip = base + from < cut ? cut - base - from : 0;
            const std::size_t bytes = end - from - skip;
            std::memmove(h->dst + dst, b[k].dst + from + skip, bytes);
            dst += bytes;
            const std::size_t textfrom = j > 0 ? b[k].conend[j - 1] : 0;
            const std::size_t text = b[k].conend[j] - textfrom;
            std::memmove(h->con + con, b[k].con + textfrom, text);
            con += text;
            h->dstend[held] = dst;
            h->conend[held] = con;
            held++;
        }
        base += dstof(b[k]);
    }
    h->nblocks = held;
}

// Writes the dst bytes of the n batches, all of them when whole is set or
// nothing can wait, else up to the last unit boundary of dst they reach when
// the blocks behind it fit where they wait; shows the text of the blocks
// written, and keeps the others waiting.
int writeout(blockout* o, const outbatch* b, int n, bool whole) {
    outpiece dst[maxoutbatches + 1] = {};
    std::size_t total = 0;
    for (int k = 0; k < n; k++) {
        dst[k] = {b[k].dst, dstof(b[k])};
        total += dst[k].n;
    }
    std::size_t cut = total;
    if (!whole && o->held != nullptr) {
        const auto end = o->at + static_cast<long long>(total);
        const auto unit = static_cast<long long>(outunit);
        const long long edge = end / unit * unit; // the last unit boundary the write reaches
        cut = edge > o->at ? static_cast<std::size_t>(edge - o->at) : 0;
        if (!fitsheld(o->held, b, n, cut)) {
            cut = total;
        }
    }
    std::size_t left = cut;
    for (int k = 0; k < n; k++) {
        dst[k].n = dst[k].n < left ? dst[k].n : left;
        left -= dst[k].n;
    }
    int err = 0;
    const std::size_t took = writepieces(o->dst, dst, n, &err);
    o->at += static_cast<long long>(took);
    // Only the console text of the blocks that the system took wholly.
    showwhole(o, b, n, took);
    if (err != 0) {
        return err;
    }
    if (o->held != nullptr) {
        hold(o->held, b, n, cut);
    }
    return 0;
}

// Writes what waits and the n batches behind it, all of them when last is set.
int writeall(blockout* o, const outbatch* b, int n, bool last) {
    outbatch all[maxoutbatches + 1];
    int m = 0;
    if (o->held != nullptr && o->held->nblocks > 0) {
        all[m++] = heldbatch(o->held);
    }
    for (int k = 0; k < n; k++) {
        all[m++] = b[k];
    }
    return writeout(o, all, m, last);
}

} // namespace

void outstart(blockout* o, int dst, int con) {
    *o = blockout{dst, con, false, 0, 0, nullptr};
}

void outhold(blockout* o, outheld* h) {
    o->held = h;
    if (h != nullptr) {
        h->nblocks = 0;
    }
}

int outbatches(blockout* o, const outbatch* b, int n) {
    return writeall(o, b, n, false);
}

int outlast(blockout* o, const outbatch* b, int n) {
    return writeall(o, b, n, true);
}

int outbytes(blockout* o, const void* p, std::size_t n) {
    outpiece piece{p, n};
    int err = 0;
    o->at += static_cast<long long>(writepieces(o->dst, &piece, 1, &err));
    return err;
}
