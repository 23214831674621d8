#include "blocks/blockout.h"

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

} // namespace

void outstart(blockout* o, int dst, int con) {
    *o = blockout{dst, con, false};
}

int outbatches(blockout* o, const outbatch* b, int n) {
    outpiece dst[maxoutbatches] = {};
    outpiece con[maxoutbatches] = {};
    for (int k = 0; k < n; k++) {
        const std::size_t last = b[k].nblocks > 0 ? static_cast<std::size_t>(b[k].nblocks - 1) : 0;
        dst[k] = {b[k].dst, b[k].nblocks > 0 ? b[k].dstend[last] : 0};
        con[k] = {b[k].con, b[k].nblocks > 0 ? b[k].conend[last] : 0};
    }
    int err = 0;
    std::size_t took = writepieces(o->dst, dst, n, &err);
    if (err == 0) {
        showtext(o, con, n);
        return 0;
    }
    // Only the console text of the blocks that the system took wholly.
    int whole = 0; // batches taken wholly
    while (whole < n && took >= dst[whole].n) {
        took -= dst[whole].n;
        whole++;
    }
    if (whole < n) {
        int k = 0;
        while (k < b[whole].nblocks && b[whole].dstend[k] <= took) {
            k++;
        }
        con[whole].n = k > 0 ? b[whole].conend[k - 1] : 0;
        whole++;
    }
    showtext(o, con, whole);
    return err;
}

int outbytes(blockout* o, const void* p, std::size_t n) {
    outpiece piece{p, n};
    int err = 0;
    writepieces(o->dst, &piece, 1, &err);
    return err;
}
