// The route of a plan: the permutation that the gather table fwdrows makes,
// from the row-major matrix (high rows of wide) to the block in row order, split
// into three passes within rows. Each cell is an edge from its source row to
// its target row; every row has wide cells at each end, so the edges form a
// wide-regular bipartite multigraph, and a colouring of its edges with wide
// colours, no two edges of a colour at one row, gives each cell the column it
// takes in the middle pass: pass 0 moves each cell within its source row to the
// column of its colour, pass 1 moves it within that column to its target row
// (a colour meets each target row once), pass 2 moves it within the target row
// to its place.
//
// The colouring is greedy, cell by cell, on bitmasks of the colours still free
// at each row; where the two rows of a cell have no free colour in common, an
// alternating path of two colours is flipped (a Kempe chain), which frees one
// of them at both rows.
#include <bit>
#include <cstdint>
#include <cstring>

#include "cipher/fastshuffle.h"
#include "cipher/kernels.h"
#include "platform/platform.h"

namespace {

// The colours free at a row, one bit each: up to maxlength colours.
struct colours {
    std::uint64_t w[2];
};
static_assert(maxlength <= 128);

// The lowest colour in both a and b, or -1.
int lowestcommon(const colours& a, const colours& b) {
    for (int q = 0; q < 2; q++) {
        const std::uint64_t x = a.w[q] & b.w[q];
        if (x != 0) {
            return q * 64 + std::countr_zero(x);
        }
    }
    return -1;
}

// The lowest colour in a, which is not empty.
int lowest(const colours& a) {
    return a.w[0] != 0 ? std::countr_zero(a.w[0]) : 64 + std::countr_zero(a.w[1]);
}

void takecolour(colours& a, int c) {
    a.w[c >> 6] &= ~(std::uint64_t{1} << (c & 63));
}

void freecolour(colours& a, int c) {
    a.w[c >> 6] |= std::uint64_t{1} << (c & 63);
}

// The colouring under way: for each source row and colour the cell (its place
// in the block, p = target row * wide + place) of that colour, or -1, and the
// same for each target row; the free colours of each; the source and target
// rows of each cell; the cells of a path being flipped.
struct colouring {
    std::int16_t atsrc[maxlength][maxlength];
    std::int16_t attgt[maxlength][maxlength];
    colours freesrc[maxlength];
    colours freetgt[maxlength];
    std::uint8_t srcrow[pagesize];
    std::uint8_t tgtrow[pagesize];
    std::int16_t path[2 * maxlength];
};

// Gives cell p, from source row u to target row v, the colour c.
void paint(colouring& g, int p, int u, int v, int c) {
    g.atsrc[u][c] = static_cast<std::int16_t>(p);
    g.attgt[v][c] = static_cast<std::int16_t>(p);
    takecolour(g.freesrc[u], c);
    takecolour(g.freetgt[v], c);
}

// Colour a is free at source row u and taken at target row v, colour b the
// other way round: the path from v of cells coloured a, b, a, ... alternately
// has its two colours exchanged. It cannot reach u, at which a is free, so a is
// then free at both.
void flip(colouring& g, int v, int a, int b) {
    int n = 0;
    int t = v;
    for (;;) {
        const int pa = g.attgt[t][a];
        if (pa < 0) {
            break;
        }
        g.path[n++] = static_cast<std::int16_t>(pa);
        const int s = g.srcrow[pa];
        const int pb = g.atsrc[s][b];
        if (pb < 0) {
            break;
        }
        g.path[n++] = static_cast<std::int16_t>(pb);
        t = g.tgtrow[pb];
    }
    // Cells 0, 2, ... of the path had a and take b, the others the other way
    // round. Within the path each row keeps both colours, only on other cells;
    // at its ends one colour is freed and the other taken: at v, a is freed.
    for (int q = 0; q < n; q++) {
        const int p = g.path[q];
        const int c = (q & 1) == 0 ? b : a;
        g.atsrc[g.srcrow[p]][c] = static_cast<std::int16_t>(p);
        g.attgt[g.tgtrow[p]][c] = static_cast<std::int16_t>(p);
    }
    g.attgt[v][a] = -1;
    freecolour(g.freetgt[v], a);
    takecolour(g.freetgt[v], b);
    const int last = g.path[n - 1];
    if ((n & 1) != 0) {
        // Ends at a source row that had no b: its a is freed.
        const int s = g.srcrow[last];
        g.atsrc[s][a] = -1;
        freecolour(g.freesrc[s], a);
        takecolour(g.freesrc[s], b);
    } else {
        // Ends at a target row that had no a: its b is freed.
        const int end = g.tgtrow[last];
        g.attgt[end][b] = -1;
        freecolour(g.freetgt[end], b);
        takecolour(g.freetgt[end], a);
    }
}

// The inverse of each row's permutation of a pass: where cell idx[r][p] of
// row r goes, p, for p below len.
void invert(const std::uint8_t (*idx)[routerow], std::uint8_t (*inv)[routerow], int n, int len) {
    for (int r = 0; r < n; r++) {
        for (int p = 0; p < len; p++) {
            inv[r][idx[r][p]] = static_cast<std::uint8_t>(p);
        }
    }
}

} // namespace

void makeroute(cipherplan* plan) {
    cipherroute* r = &plan->route;
    const int wide = plan->wide;
    const int high = plan->high;
    if (kernelset(plan->set).permuterows == nullptr || high < routerows) {
        r->on = false;
        return;
    }
    static_assert(tilestride * maxlength <= UINT16_MAX + 1);
    colouring g;
    std::memset(g.atsrc, 0xFF, sizeof g.atsrc);
    std::memset(g.attgt, 0xFF, sizeof g.attgt);
    colours all{};
    for (int c = 0; c < wide; c++) {
        freecolour(all, c);
    }
    for (int j = 0; j < high; j++) {
        g.freesrc[j] = all;
        g.freetgt[j] = all;
    }
    for (int v = 0, p = 0; v < high; v++) {
        for (int i = 0; i < wide; i++, p++) {
            g.srcrow[p] = static_cast<std::uint8_t>(plan->fwdrows[p] / tilestride);
            g.tgtrow[p] = static_cast<std::uint8_t>(v);
        }
    }
    for (int v = 0, p = 0; v < high; v++) {
        for (int i = 0; i < wide; i++, p++) {
            const int u = g.srcrow[p];
            int c = lowestcommon(g.freesrc[u], g.freetgt[v]);
            if (c < 0) {
                c = lowest(g.freesrc[u]);
                flip(g, v, c, lowest(g.freetgt[v]));
            }
            paint(g, p, u, v, c);
        }
    }
    // Pass 0, source row u: column c from the cell of colour c. Pass 1, column
    // c: target row v from the source row of the cell of colour c there. Pass
    // 2, target row v: place i from the column of its cell's colour.
    std::memset(r->fwd, 0, sizeof r->fwd);
    for (int u = 0; u < high; u++) {
        for (int c = 0; c < wide; c++) {
            const int p = g.atsrc[u][c];
            r->fwd[0][u][c] = static_cast<std::uint8_t>(plan->fwdrows[p] % tilestride);
        }
    }
    for (int v = 0; v < high; v++) {
        for (int c = 0; c < wide; c++) {
            const int p = g.attgt[v][c];
            r->fwd[1][c][v] = g.srcrow[p];
            r->fwd[2][v][p - v * wide] = static_cast<std::uint8_t>(c);
        }
    }
    std::memset(r->back, 0, sizeof r->back);
    invert(r->fwd[0], r->back[0], high, wide);
    invert(r->fwd[1], r->back[1], wide, high);
    invert(r->fwd[2], r->back[2], high, wide);
    r->on = true;
    wipe(&g, sizeof g);
}
