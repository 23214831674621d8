// The 256-bit kernels: the transpose two 16 x 16 tiles side by side in AVX2
// registers. Each register holds a row of both tiles, and the exchanges of
// halves work within each 16 bytes, so the left tile is transposed in the low
// halves and the right one in the high halves. A last column of tiles that
// stands alone is transposed the same way, with only the low halves stored.
//
// This file is built without -mavx2: every function of it carries
// target("avx2") instead, so that nothing compiled for AVX2 can be shared with
// other files, and it is reached only through avx2kernels, which kernels.cpp
// uses only on processors that have AVX2. The masked row copies and the
// display cells are the SSE2 ones.
#include <immintrin.h>

#include <cstring>

#include "cipher/kernels.h"

// AVX2 code; the tile code is also inlined into the loop of its transpose, so
// that the sixteen rows of a tile pair live in registers.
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

// Transposes the two 16 x 16 tiles whose row a is in register ra, in place:
// four rounds of halves exchanged between registers 1, 2, 4 and 8 apart leave
// column b of each tile in register bitreverse(b), in the half of its tile.
PAGE_INLINE void tiles(v256& r0, v256& r1, v256& r2, v256& r3, v256& r4, v256& r5, v256& r6,
                       v256& r7, v256& r8, v256& r9, v256& r10, v256& r11, v256& r12, v256& r13,
                       v256& r14, v256& r15) {
    pair8(r0, r1);
    pair8(r2, r3);
    pair8(r4, r5);
    pair8(r6, r7);
    pair8(r8, r9);
    pair8(r10, r11);
    pair8(r12, r13);
    pair8(r14, r15);
    pair16(r0, r2);
    pair16(r1, r3);
    pair16(r4, r6);
    pair16(r5, r7);
    pair16(r8, r10);
    pair16(r9, r11);
    pair16(r12, r14);
    pair16(r13, r15);
    pair32(r0, r4);
    pair32(r1, r5);
    pair32(r2, r6);
    pair32(r3, r7);
    pair32(r8, r12);
    pair32(r9, r13);
    pair32(r10, r14);
    pair32(r11, r15);
    pair64(r0, r8);
    pair64(r1, r9);
    pair64(r2, r10);
    pair64(r3, r11);
    pair64(r4, r12);
    pair64(r5, r13);
    pair64(r6, r14);
    pair64(r7, r15);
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

// The rows of two tiles of a block in row order, masked: row a is the 32 cells
// at first + a * nc of the block XOR those of the mask, or zero for a row at
// an or beyond. A row whose 32 cells would pass the end of the block, end, is
// read through a copy of what is left of it, so that nothing past the end is
// read; what a row holds beyond its own cells is never stored.
struct maskedrows {
    const std::uint8_t* in;
    const std::uint8_t* mask;
    std::ptrdiff_t first;
    int nc;
    int an;
    std::ptrdiff_t end;
    PAGE_INLINE v256 operator()(int a) const {
        if (a >= an) {
            return _mm256_setzero_si256();
        }
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(a) * nc;
        if (at + widestload <= end) {
            return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const v256*>(in + at)),
                                    _mm256_loadu_si256(reinterpret_cast<const v256*>(mask + at)));
        }
        alignas(32) std::uint8_t x[widestload] = {};
        alignas(32) std::uint8_t m[widestload] = {};
        std::memcpy(x, in + at, static_cast<std::size_t>(end - at));
        std::memcpy(m, mask + at, static_cast<std::size_t>(end - at));
        return _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const v256*>(x)),
                                _mm256_load_si256(reinterpret_cast<const v256*>(m)));
    }
};

// Two 16 x 16 tiles side by side: the rows that rows gives, written as the
// dst rows at out; only the first bn columns are stored, with their first
// cells again when again is set.
template <typename Rows>
PAGE_INLINE void tile32(const Rows& rows, mixing mix, std::uint8_t* out, int bn, bool again,
                        int nr) {
    v256 r0 = rows(0);
    v256 r1 = rows(1);
    v256 r2 = rows(2);
    v256 r3 = rows(3);
    v256 r4 = rows(4);
    v256 r5 = rows(5);
    v256 r6 = rows(6);
    v256 r7 = rows(7);
    v256 r8 = rows(8);
    v256 r9 = rows(9);
    v256 r10 = rows(10);
    v256 r11 = rows(11);
    v256 r12 = rows(12);
    v256 r13 = rows(13);
    v256 r14 = rows(14);
    v256 r15 = rows(15);
    if (mix == mixing::mixsrc) {
        // On the rows as loaded: a tile starts at an even row, so the pairs of
        // the mix lie within it.
        mixinto(r1, r0);
        mixinto(r3, r2);
        mixinto(r5, r4);
        mixinto(r7, r6);
        mixinto(r9, r8);
        mixinto(r11, r10);
        mixinto(r13, r12);
        mixinto(r15, r14);
    }
    tiles(r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15);
    if (mix == mixing::mixdst) {
        // On the columns of the transposed tiles: columns 2m and 2m + 1 are in
        // registers bitreverse(2m) and bitreverse(2m) + 8.
        mixinto(r8, r0);
        mixinto(r12, r4);
        mixinto(r10, r2);
        mixinto(r14, r6);
        mixinto(r9, r1);
        mixinto(r13, r5);
        mixinto(r11, r3);
        mixinto(r15, r7);
    }
    putcolumns(out, 0, bn, again, nr, r0);
    putcolumns(out, 1, bn, again, nr, r8);
    putcolumns(out, 2, bn, again, nr, r4);
    putcolumns(out, 3, bn, again, nr, r12);
    putcolumns(out, 4, bn, again, nr, r2);
    putcolumns(out, 5, bn, again, nr, r10);
    putcolumns(out, 6, bn, again, nr, r6);
    putcolumns(out, 7, bn, again, nr, r14);
    putcolumns(out, 8, bn, again, nr, r1);
    putcolumns(out, 9, bn, again, nr, r9);
    putcolumns(out, 10, bn, again, nr, r5);
    putcolumns(out, 11, bn, again, nr, r13);
    putcolumns(out, 12, bn, again, nr, r3);
    putcolumns(out, 13, bn, again, nr, r11);
    putcolumns(out, 14, bn, again, nr, r7);
    putcolumns(out, 15, bn, again, nr, r15);
}

// The tiles of a column are taken from the last to the first (kernels.h).
PAGE_AVX2 void transpose(const std::uint8_t* src, rowstarts from, int nr, int nc, std::uint8_t* dst,
                         mixing mix) {
    for (int b0 = 0; b0 < nc; b0 += widestload) {
        const int bn = nc - b0 < widestload ? nc - b0 : widestload;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / tileside] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            // Most tile pairs are whole and need no copy: for them the tests are dropped.
            const rotatedrows rows{in, st, b0};
            if (bn == widestload && a0 >= wrapcells) {
                tile32(rows, mix, out, widestload, false, nr);
            } else {
                tile32(rows, mix, out, bn, a0 < wrapcells, nr);
            }
        }
    }
}

// The first transpose of a block, masked, tile pair by tile pair as the
// transpose goes.
PAGE_AVX2 void masktranspose(const std::uint8_t* in, const std::uint8_t* mask, int nr, int nc,
                             std::uint8_t* dst) {
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(nr) * nc;
    for (int b0 = 0; b0 < nc; b0 += widestload) {
        const int bn = nc - b0 < widestload ? nc - b0 : widestload;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const int an = nr - a0 < tileside ? nr - a0 : tileside;
            const maskedrows rows{in, mask, static_cast<std::ptrdiff_t>(a0) * nc + b0, nc, an, end};
            tile32(rows, mixing::none, dst + b0 * tilestride + a0, bn, a0 < wrapcells, nr);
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

constinit const roundshowkernels avx2kernels = {
    .name = "avx2",
    .runs = runs,
    .transpose = transpose,
    .xorrows = sse2xorrows,
    .showcells = sse2showcells,
    .masktranspose = masktranspose,
};

#undef PAGE_INLINE
#undef PAGE_AVX2
