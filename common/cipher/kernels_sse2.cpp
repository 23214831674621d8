// The 128-bit kernels: the transpose one 16 x 16 tile at a time in SSE2
// registers, which every x86-64 processor has, and the masked row copies and
// the display cells 16 cells at a time. Built without any processor-specific
// flag.
#include <emmintrin.h>

#include "cipher/kernels.h"

// Everything the tile code does is inlined into the loop of its transpose, so
// that the sixteen rows of a tile live in registers.
#define PAGE_INLINE inline __attribute__((always_inline))

namespace {

using v128 = __m128i;

// A register holds one row of a tile.
static_assert(sizeof(v128) == tileside);

// x and y exchange halves: x takes the low halves of both, interleaved in units
// of 8, 16, 32 or 64 bits, and y their high halves.
PAGE_INLINE void pair8(v128& x, v128& y) {
    const v128 lo = _mm_unpacklo_epi8(x, y);
    y = _mm_unpackhi_epi8(x, y);
    x = lo;
}
PAGE_INLINE void pair16(v128& x, v128& y) {
    const v128 lo = _mm_unpacklo_epi16(x, y);
    y = _mm_unpackhi_epi16(x, y);
    x = lo;
}
PAGE_INLINE void pair32(v128& x, v128& y) {
    const v128 lo = _mm_unpacklo_epi32(x, y);
    y = _mm_unpackhi_epi32(x, y);
    x = lo;
}
PAGE_INLINE void pair64(v128& x, v128& y) {
    const v128 lo = _mm_unpacklo_epi64(x, y);
    y = _mm_unpackhi_epi64(x, y);
    x = lo;
}

// Transposes the 16 x 16 tile whose row a is in register ra, in place: four
// rounds of halves exchanged between registers 1, 2, 4 and 8 apart leave
// column b of the tile in register bitreverse(b).
PAGE_INLINE void tile(v128& r0, v128& r1, v128& r2, v128& r3, v128& r4, v128& r5, v128& r6,
                      v128& r7, v128& r8, v128& r9, v128& r10, v128& r11, v128& r12, v128& r13,
                      v128& r14, v128& r15) {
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
PAGE_INLINE void mixinto(v128& x, v128 y) {
    x = _mm_xor_si128(x, y);
}

// Row a of a tile: 16 cells of the row at in + a * tilestride, from cell st[a]
// of it, or from cell b0 when st is null.
PAGE_INLINE v128 loadrow(const std::uint8_t* in, const std::uint8_t* st, int b0, int a) {
    const std::uint8_t* at = in + a * tilestride + (st != nullptr ? st[a] : b0);
    return _mm_loadu_si128(reinterpret_cast<const v128*>(at));
}

// Column b of a transposed tile, v, stored when b is below bn as 16 cells of the
// dst row at out + b * tilestride and, when again is set (the tile holds the
// first cells of the row), again as their copy behind the row, nr cells on.
PAGE_INLINE void putcolumn(std::uint8_t* out, int b, int bn, bool again, int nr, v128 v) {
    if (b < bn) {
        std::uint8_t* o = out + b * tilestride;
        _mm_storeu_si128(reinterpret_cast<v128*>(o), v);
        if (again) {
            _mm_storeu_si128(reinterpret_cast<v128*>(o + nr), v);
        }
    }
}

// One 16 x 16 tile: the rows at in, read from st (or from b0), written as the
// dst rows at out; only the first bn columns are stored, with their first
// cells again when again is set.
PAGE_INLINE void tile16(const std::uint8_t* in, const std::uint8_t* st, int b0, mixing mix,
                        std::uint8_t* out, int bn, bool again, int nr) {
    v128 r0 = loadrow(in, st, b0, 0);
    v128 r1 = loadrow(in, st, b0, 1);
    v128 r2 = loadrow(in, st, b0, 2);
    v128 r3 = loadrow(in, st, b0, 3);
    v128 r4 = loadrow(in, st, b0, 4);
    v128 r5 = loadrow(in, st, b0, 5);
    v128 r6 = loadrow(in, st, b0, 6);
    v128 r7 = loadrow(in, st, b0, 7);
    v128 r8 = loadrow(in, st, b0, 8);
    v128 r9 = loadrow(in, st, b0, 9);
    v128 r10 = loadrow(in, st, b0, 10);
    v128 r11 = loadrow(in, st, b0, 11);
    v128 r12 = loadrow(in, st, b0, 12);
    v128 r13 = loadrow(in, st, b0, 13);
    v128 r14 = loadrow(in, st, b0, 14);
    v128 r15 = loadrow(in, st, b0, 15);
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
    tile(r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15);
    if (mix == mixing::mixdst) {
        // On the columns of the transposed tile: columns 2m and 2m + 1 are in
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
    putcolumn(out, 0, bn, again, nr, r0);
    putcolumn(out, 1, bn, again, nr, r8);
    putcolumn(out, 2, bn, again, nr, r4);
    putcolumn(out, 3, bn, again, nr, r12);
    putcolumn(out, 4, bn, again, nr, r2);
    putcolumn(out, 5, bn, again, nr, r10);
    putcolumn(out, 6, bn, again, nr, r6);
    putcolumn(out, 7, bn, again, nr, r14);
    putcolumn(out, 8, bn, again, nr, r1);
    putcolumn(out, 9, bn, again, nr, r9);
    putcolumn(out, 10, bn, again, nr, r5);
    putcolumn(out, 11, bn, again, nr, r13);
    putcolumn(out, 12, bn, again, nr, r3);
    putcolumn(out, 13, bn, again, nr, r11);
    putcolumn(out, 14, bn, again, nr, r7);
    putcolumn(out, 15, bn, again, nr, r15);
}

// The tiles of a column are taken from the last to the first (kernels.h).
void transpose(const std::uint8_t* src, rowstarts from, int nr, int nc, std::uint8_t* dst,
               mixing mix) {
    for (int b0 = 0; b0 < nc; b0 += tileside) {
        const int bn = nc - b0 < tileside ? nc - b0 : tileside;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / tileside] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            // Most tiles are whole and need no copy: for them the tests are dropped.
            if (bn == tileside && a0 >= wrapcells) {
                tile16(in, st, b0, mix, out, tileside, false, nr);
            } else {
                tile16(in, st, b0, mix, out, bn, a0 < wrapcells, nr);
            }
        }
    }
}

// out[p] = a[p] ^ b[p] for p below n.
PAGE_INLINE void xorcopy(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, int n) {
    int p = 0;
    for (; p + tileside <= n; p += tileside) {
        const v128 x = _mm_loadu_si128(reinterpret_cast<const v128*>(a + p));
        const v128 y = _mm_loadu_si128(reinterpret_cast<const v128*>(b + p));
        _mm_storeu_si128(reinterpret_cast<v128*>(out + p), _mm_xor_si128(x, y));
    }
    for (; p < n; p++) {
        out[p] = a[p] ^ b[p];
    }
}

// The sixteen cells at cells as the display shows them, into out: a byte is
// below showfloor exactly when min(byte, showfloor - 1) is the byte.
PAGE_INLINE void showsixteen(unsigned char* out, const std::uint8_t* cells) {
    const v128 limit = _mm_set1_epi8(static_cast<char>(showfloor - 1));
    const v128 star = _mm_set1_epi8(static_cast<char>(showstar));
    const v128 c = _mm_loadu_si128(reinterpret_cast<const v128*>(cells));
    const v128 low = _mm_cmpeq_epi8(_mm_min_epu8(c, limit), c);
    _mm_storeu_si128(reinterpret_cast<v128*>(out),
                     _mm_or_si128(_mm_and_si128(low, star), _mm_andnot_si128(low, c)));
}

bool runs() {
    return true;
}

} // namespace

void sse2xorrows(std::uint8_t* out, std::ptrdiff_t outstride, const std::uint8_t* a,
                 std::ptrdiff_t astride, const std::uint8_t* mask, int wide, int high) {
    for (int j = 0; j < high; j++) {
        xorcopy(out + j * outstride, a + j * astride, mask + static_cast<std::ptrdiff_t>(j) * wide,
                wide);
    }
}

void sse2showcells(unsigned char* out, std::ptrdiff_t outstride, const std::uint8_t* cells,
                   int wide, int high) {
    for (int j = 0; j < high; j++, out += outstride, cells += wide) {
        int p = 0;
        for (; p + tileside <= wide; p += tileside) {
            showsixteen(out + p, cells + p);
        }
        // A row of 16 or more ends with its last sixteen, over cells already
        // done, rather than cell by cell.
        if (p < wide && wide >= tileside) {
            showsixteen(out + wide - tileside, cells + wide - tileside);
            p = wide;
        }
        for (; p < wide; p++) {
            out[p] = showcell(cells[p]);
        }
    }
}

constinit const roundshowkernels sse2kernels = {
    .name = "sse2",
    .runs = runs,
    .transpose = transpose,
    .xorrows = sse2xorrows,
    .showcells = sse2showcells,
};

#undef PAGE_INLINE
