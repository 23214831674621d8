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
// of them at both rows. It records only which rows each colour joins: the
// cells between the same two rows are alike to it, and are handed the colours
// that join those rows in any order once it is done. So its tables are small
// enough to stay in the processor's first cache.
#include <bit>
#include <cstdint>
#include <cstring>

#include "cipher/kernels.h"
#include "cipher/route.h"
#include "platform/platform.h"

namespace {

// The colours free at a row, one bit each: up to maxlength colours.
struct colours {
    std::uint64_t w[2];
};
static_assert(maxlength <= 128);

// The lowest colour in both a and b, or -1; without a branch on which word
// holds it (std::countr_zero of 0 is 64).
int lowestcommon(const colours& a, const colours& b) {
    const std::uint64_t x = a.w[0] & b.w[0];
    const std::uint64_t y = a.w[1] & b.w[1];
    if ((x | y) == 0) {
        return -1;
    }
    const int first = std::countr_zero(x);
    const int second = 64 + std::countr_zero(y);
    return x != 0 ? first : second;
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

// No row: a colour not yet at a row.
inline constexpr std::uint8_t norow = 0xFF;
static_assert(maxlength < norow);

// The colouring under way: for each target row and colour the source row that
// the colour joins it to, or norow, and the same for each source row; the free
// colours of each; the rows of a path being flipped, a target row first.
struct colouring {
    std::uint8_t srcof[maxlength][maxlength];
    std::uint8_t tgtof[maxlength][maxlength];
    colours freesrc[maxlength];
    colours freetgt[maxlength];
    std::uint8_t path[2 * maxlength + 1];
};

// Joins source row u and target row v with the colour c.
void paint(colouring& g, int u, int v, int c) {
    g.srcof[v][c] = static_cast<std::uint8_t>(u);
    g.tgtof[u][c] = static_cast<std::uint8_t>(v);
    takecolour(g.freesrc[u], c);
    takecolour(g.freetgt[v], c);
}

// Colour a is taken at target row v and colour b free there: the path from v
// along a, b, a, ... has its two colours exchanged, after which a is free at
// v. Called where a is free at some source row u and b taken there; the path
// cannot reach u, at which it would have to arrive along a.
void flip(colouring& g, int v, int a, int b) {
    int n = 0; // rows on the path: path[0] = v, then source, target, ...
    g.path[n++] = static_cast<std::uint8_t>(v);
    for (;;) {
        const int s = g.srcof[g.path[n - 1]][a];
        if (s == norow) {
            break;
        }
        g.path[n++] = static_cast<std::uint8_t>(s);
        const int t = g.tgtof[s][b];
        if (t == norow) {
            break;
        }
        g.path[n++] = static_cast<std::uint8_t>(t);
    }
    // The joins of the path, the one from path[q] to path[q + 1] coloured a
    // for even q and b for odd q, take the other colour. Inner rows keep both
    // colours; the end rows free one and take the other.
    for (int q = 0; q + 1 < n; q++) {
        const int c = (q & 1) == 0 ? b : a;
        const int x = g.path[q];
        const int y = g.path[q + 1];
        if ((q & 1) == 0) {
            g.srcof[x][c] = static_cast<std::uint8_t>(y);
            g.tgtof[y][c] = static_cast<std::uint8_t>(x);
        } else {
            g.tgtof[x][c] = static_cast<std::uint8_t>(y);
            g.srcof[y][c] = static_cast<std::uint8_t>(x);
        }
    }
    g.srcof[v][a] = norow;
    freecolour(g.freetgt[v], a);
    takecolour(g.freetgt[v], b);
    const int end = g.path[n - 1];
    if ((n & 1) == 0) {
        // Ends at a source row, reached along a, which had no b.
        g.tgtof[end][a] = norow;
        freecolour(g.freesrc[end], a);
        takecolour(g.freesrc[end], b);
    } else {
        // Ends at a target row, reached along b, which had no a.
        g.srcof[end][b] = norow;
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

// The rows of the cells of the block and the cells of one target row by
// their source rows, for handing out the colours.
struct cells {
    std::uint8_t srcrow[pagesize];
    std::uint8_t first[maxlength + 1]; // where each source row's cells start in order
    std::uint8_t order[maxlength];     // the places of the target row, by source row
};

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
    cells k;
    std::memset(g.srcof, norow, sizeof g.srcof);
    std::memset(g.tgtof, norow, sizeof g.tgtof);
    colours all{};
    for (int c = 0; c < wide; c++) {
        freecolour(all, c);
    }
    for (int j = 0; j < high; j++) {
        g.freesrc[j] = all;
        g.freetgt[j] = all;
    }
    const int n = wide * high;
    for (int p = 0; p < n; p++) {
        k.srcrow[p] = static_cast<std::uint8_t>(plan->fwdrows[p] / tilestride);
    }
    for (int v = 0, p = 0; v < high; v++) {
        for (int i = 0; i < wide; i++, p++) {
            const int u = k.srcrow[p];
            int c = lowestcommon(g.freesrc[u], g.freetgt[v]);
            if (c < 0) {
                c = lowest(g.freesrc[u]);
                flip(g, v, c, lowest(g.freetgt[v]));
            }
            paint(g, u, v, c);
        }
    }
    // Each target row's cells sorted by source row, and each colour there
    // handed the next cell from the source row it joins. Pass 0, source row u:
    // column c from the place of that cell in u. Pass 1, column c: target row v
    // from u. Pass 2, target row v: the cell's place from column c.
    for (int v = 0; v < high; v++) {
        const std::uint8_t* rows = k.srcrow + static_cast<std::ptrdiff_t>(v) * wide;
        std::memset(k.first, 0, sizeof k.first);
        for (int i = 0; i < wide; i++) {
            k.first[rows[i] + 1]++;
        }
        for (int u = 0; u < high; u++) {
            k.first[u + 1] = static_cast<std::uint8_t>(k.first[u + 1] + k.first[u]);
        }
        for (int i = 0; i < wide; i++) {
            k.order[k.first[rows[i]]++] = static_cast<std::uint8_t>(i);
        }
        // first[u] now is where the cells of source row u + 1 start: those of
        // u are handed out from where they end, backwards.
        for (int c = 0; c < wide; c++) {
            const int u = g.srcof[v][c];
            const int i = k.order[--k.first[u]];
            const int p = v * wide + i;
            r->fwd[0][u][c] = static_cast<std::uint8_t>(plan->fwdrows[p] % tilestride);
            r->fwd[1][c][v] = static_cast<std::uint8_t>(u);
            r->fwd[2][v][i] = static_cast<std::uint8_t>(c);
        }
    }
    invert(r->fwd[0], r->back[0], high, wide);
    invert(r->fwd[1], r->back[1], wide, high);
    invert(r->fwd[2], r->back[2], high, wide);
    r->on = true;
    wipe(&g, sizeof g);
    wipe(&k, sizeof k);
}
