// The 256-bit kernels: the transpose two 16 x 16 tiles side by side in AVX2
// registers. Each register holds a row of both tiles, and the exchanges of
// halves work within each 16 bytes, so the left tile is transposed in the low
// halves and the right one in the high halves. A last column of tiles that
// stands alone is transposed the same way, with only the low halves stored.
//
// This file is built without -mavx2: every function of it carries
// target("avx2") instead, so that nothing compiled for AVX2 can be shared with
// other files, and it is reached only through avx2kernels, which kernels.cpp
// uses only on processors that have AVX2. The display cells are the SSE2
// ones.
#include <immintrin.h>

#include <cstring>

#include "cipher/kernels.h"

// AVX2 code; the tile code is also inlined into the loop of its transpose, so
// that the rows of a tile pair live in registers.
#define PAGE_AVX2 __attribute__((target("avx2")))
#define PAGE_INLINE inline __attribute__((always_inline, target("avx2")))

namespace {

using v256 = __m256i;

// A register holds one row of two tiles, the widest load.
static_assert(sizeof(v256) == widestload && widestload == 2 * tileside);

// x and y exchange halves in each 16 bytes: x takes the low halves of both,
// interleaved in units of 8, 16, 32 or 64 bits, and y their high halves.
PAGE_INLINE void pair8(v256& x, v256& y) {
    const v256 lo = _mm256_unpacklo_epi8(x, y);
    y = _mm256_unpackhi_epi8(x, y);
    x = lo;
}
PAGE_INLINE void pair16(v256& x, v256& y) {
    const v256 lo = _mm256_unpacklo_epi16(x, y);
    y = _mm256_unpackhi_epi16(x, y);
    x = lo;
}
PAGE_INLINE void pair32(v256& x, v256& y) {
    const v256 lo = _mm256_unpacklo_epi32(x, y);
    y = _mm256_unpackhi_epi32(x, y);
    x = lo;
}
PAGE_INLINE void pair64(v256& x, v256& y) {
    const v256 lo = _mm256_unpacklo_epi64(x, y);
    y = _mm256_unpackhi_epi64(x, y);
    x = lo;
}

// Three rounds of halves exchanged between registers 1, 2 and 4 apart, on
// eight rows of two tiles, row a in r[a]: the first three of the four rounds
// that transpose the tiles, which work within their rows 0 to 7 and 8 to 15.
PAGE_INLINE void eightrows(v256 (&r)[8]) {
    pair8(r[0], r[1]);
    pair8(r[2], r[3]);
    pair8(r[4], r[5]);
    pair8(r[6], r[7]);
    pair16(r[0], r[2]);
    pair16(r[1], r[3]);
    pair16(r[4], r[6]);
    pair16(r[5], r[7]);
    pair32(r[0], r[4]);
    pair32(r[1], r[5]);
    pair32(r[2], r[6]);
    pair32(r[3], r[7]);
    // All eight are made here, before any of them goes on: left to itself the
    // compiler would start the last round on some while it makes others, and
    // keep more registers live than there are.
    asm(""
        : "+x"(r[0]), "+x"(r[1]), "+x"(r[2]), "+x"(r[3]), "+x"(r[4]), "+x"(r[5]), "+x"(r[6]),
          "+x"(r[7]));
}

// The column b at which register e of the last round leaves its column of
// each tile, b + 1 in the other register of its pair.
constexpr int bitreverse(int e) {
    return ((e & 1) << 3) | ((e & 2) << 1) | ((e & 4) >> 1) | ((e & 8) >> 3);
}

// x ^= y.
PAGE_INLINE void mixinto(v256& x, v256 y) {
    x = _mm256_xor_si256(x, y);
}

// Row a of two tiles: 32 cells of the row at in + a * tilestride, from cell
// st[a] of it, or from cell b0 when st is null.
PAGE_INLINE v256 loadrow(const std::uint8_t* in, const std::uint8_t* st, int b0, int a) {
    const std::uint8_t* at = in + a * tilestride + (st != nullptr ? st[a] : b0);
    return _mm256_loadu_si256(reinterpret_cast<const v256*>(at));
}

// Stores v as 16 cells of a dst row at o and, when again is set, again as
// their copy behind the row, nr cells on.
PAGE_INLINE void putcells(std::uint8_t* o, bool again, int nr, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (again) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + nr), v);
    }
}

// Column b of both transposed tiles, v: the left tile's column b (the low
// half) as the dst row at out + b * tilestride and the right tile's (the high
// half) as the row tileside rows on, each when it is below bn, with their
// first cells again when again is set.
PAGE_INLINE void putcolumns(std::uint8_t* out, int b, int bn, bool again, int nr, v256 v) {
    if (b < bn) {
        putcells(out + b * tilestride, again, nr, _mm256_castsi256_si128(v));
    }
    if (b + tileside < bn) {
        putcells(out + (b + tileside) * tilestride, again, nr, _mm256_extracti128_si256(v, 1));
    }
}

// The rows of two tiles of a work matrix: the rows at in, read from st (or
// from b0).
struct rotatedrows {
    const std::uint8_t* in;
    const std::uint8_t* st;
    int b0;
    PAGE_INLINE v256 operator()(int a) const {
        return loadrow(in, st, b0, a);
    }
};

// The rows of two tiles of a block in row order: row a is the 32 cells at
// first + a * nc of the block, or zero for a row at an or beyond. No byte at
// or past limit is read (limit is at least 32): a row whose 32 cells would
// pass it is read as the 32 bytes before limit, put at tail in the work area
// and read back from where the row starts in them. What a row holds beyond
// its own cells is never stored.
struct blockrows {
    const std::uint8_t* in;
    std::ptrdiff_t first;
    int nc;
    int an;
    std::ptrdiff_t limit;
    std::uint8_t* tail;
    PAGE_INLINE v256 operator()(int a) const {
        if (a >= an) {
            return _mm256_setzero_si256();
        }
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(a) * nc;
        if (at + widestload <= limit) {
            return _mm256_loadu_si256(reinterpret_cast<const v256*>(in + at));
        }
        _mm256_storeu_si256(
            reinterpret_cast<v256*>(tail),
            _mm256_loadu_si256(reinterpret_cast<const v256*>(in + limit - widestload)));
        return _mm256_loadu_si256(
            reinterpret_cast<const v256*>(tail + (at - (limit - widestload))));
    }
};

// Eight rows of two tiles from row a0, as rows gives them, mixed as they are
// loaded when mix says so, through the first three rounds.
template <typename Rows>
PAGE_INLINE void loadeight(v256 (&r)[8], const Rows& rows, int a0, mixing mix) {
#pragma GCC unroll 8
    for (int a = 0; a < 8; a++) {
        r[a] = rows(a0 + a);
    }
    if (mix == mixing::mixsrc) {
        // On the rows as loaded: a tile starts at an even row, so the pairs of
        // the mix lie within it.
#pragma GCC unroll 8
        for (int a = 0; a < 8; a += 2) {
            mixinto(r[a + 1], r[a]);
        }
    }
    eightrows(r);
}

// Two 16 x 16 tiles side by side: the rows that rows gives, written as the
// dst rows at out; only the first bn columns are stored, with their first
// cells again when again is set. Sixteen rows and the registers that exchange
// them do not fit in the sixteen registers: rows 0 to 7 wait in spill, in the
// work area, for the last round, which pairs each of them with its register
// of rows 8 to 15 and leaves two columns of each tile.
template <typename Rows>
PAGE_INLINE void tile32(const Rows& rows, mixing mix, std::uint8_t* out, int bn, bool again, int nr,
                        std::uint8_t* spill) {
    auto* kept = reinterpret_cast<v256*>(spill);
    v256 r[8];
    loadeight(r, rows, 0, mix);
#pragma GCC unroll 8
    for (int e = 0; e < 8; e++) {
        _mm256_store_si256(kept + e, r[e]);
    }
    // The registers are read back from spill, not kept live beside the next
    // eight rows.
    asm volatile("" ::: "memory");
    loadeight(r, rows, 8, mix);
#pragma GCC unroll 8
    for (int e = 0; e < 8; e++) {
        v256 x = _mm256_load_si256(kept + e);
        pair64(x, r[e]);
        if (mix == mixing::mixdst) {
            // On the columns of the transposed tiles: columns 2m and 2m + 1
            // are the two registers of a pair.
            mixinto(r[e], x);
        }
        putcolumns(out, bitreverse(e), bn, again, nr, x);
        putcolumns(out, bitreverse(e) + 1, bn, again, nr, r[e]);
    }
}

// The tiles of a column are taken from the last to the first (kernels.h).
PAGE_AVX2 void transpose(const std::uint8_t* src, rowstarts from, int nr, int nc, std::uint8_t* dst,
                         mixing mix, std::uint8_t* spill) {
    for (int b0 = 0; b0 < nc; b0 += widestload) {
        const int bn = nc - b0 < widestload ? nc - b0 : widestload;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / tileside] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            // Most tile pairs are whole and need no copy: for them the tests are dropped.
            const rotatedrows rows{in, st, b0};
            if (bn == widestload && a0 >= wrapcells) {
                tile32(rows, mix, out, widestload, false, nr, spill);
            } else {
                tile32(rows, mix, out, bn, a0 < wrapcells, nr, spill);
            }
        }
    }
}

// The first transpose of a block, tile pair by tile pair as the transpose
// goes. A block of fewer than 32 cells is read from a copy of it in the work
// area, made before any row is in a register (the copy's call would keep them
// on the stack).
PAGE_AVX2 void fromblock(const std::uint8_t* in, int nr, int nc, std::uint8_t* dst,
                         std::uint8_t* spill) {
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(nr) * nc;
    std::uint8_t* tail = spill + 8 * sizeof(v256);
    std::uint8_t* small = tail + std::ptrdiff_t{2} * widestload;
    std::ptrdiff_t limit = end;
    if (end < widestload) {
        std::memcpy(small, in, static_cast<std::size_t>(end));
        in = small;
        limit = widestload;
    }
    for (int b0 = 0; b0 < nc; b0 += widestload) {
        const int bn = nc - b0 < widestload ? nc - b0 : widestload;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const int an = nr - a0 < tileside ? nr - a0 : tileside;
            const blockrows rows{in,  static_cast<std::ptrdiff_t>(a0) * nc + b0, nc, an, limit,
                                 tail};
            tile32(rows, mixing::none, dst + b0 * tilestride + a0, bn, a0 < wrapcells, nr, spill);
        }
    }
}

// Asked once per process (kernels.cpp). __builtin_cpu_supports also checks
// that the system saves the 256-bit registers.
bool runs() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

} // namespace

// The sixteen registers whole. Needs only AVX (kernels.cpp).
__attribute__((target("avx"))) void avxclearregisters() {
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

constinit const roundshowkernels avx2kernels = {
    .name = "avx2",
    .runs = runs,
    .transpose = transpose,
    .showcells = sse2showcells,
    .fromblock = fromblock,
};

#undef PAGE_INLINE
#undef PAGE_AVX2
