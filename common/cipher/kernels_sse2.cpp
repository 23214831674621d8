// The 128-bit kernels: the transpose one 16 x 16 tile at a time in SSE2
// registers, which every x86-64 processor has, and the display cells 16 cells
// at a time. Built without any processor-specific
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

// Three rounds of halves exchanged between registers 1, 2 and 4 apart, on
// eight rows of a tile, row a in r[a]: the first three of the four rounds
// that transpose a tile, which work within its rows 0 to 7 and 8 to 15.
PAGE_INLINE void eightrows(v128 (&r)[8]) {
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

// The column b at which register e of the last round leaves its column,
// b + 1 in the other register of its pair.
constexpr int bitreverse(int e) {
    return ((e & 1) << 3) | ((e & 2) << 1) | ((e & 4) >> 1) | ((e & 8) >> 3);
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

// Eight rows of a tile from row a0 at in, read from st (or from b0), mixed
// as they are loaded when mix says so, through the first three rounds.
PAGE_INLINE void loadeight(v128 (&r)[8], const std::uint8_t* in, const std::uint8_t* st, int b0,
                           int a0, mixing mix) {
#pragma GCC unroll 8
    for (int a = 0; a < 8; a++) {
        r[a] = loadrow(in, st, b0, a0 + a);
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

// One 16 x 16 tile: the rows at in, read from st (or from b0), written as the
// dst rows at out; only the first bn columns are stored, with their first
// cells again when again is set. Sixteen rows and the registers that
// exchange them do not fit in the sixteen registers: rows 0 to 7 wait in
// spill, in the work area, for the last round, which pairs each of them with
// its register of rows 8 to 15 and leaves two columns of the tile.
PAGE_INLINE void tile16(const std::uint8_t* in, const std::uint8_t* st, int b0, mixing mix,
                        std::uint8_t* out, int bn, bool again, int nr, std::uint8_t* spill) {
    auto* kept = reinterpret_cast<v128*>(spill);
    v128 r[8];
    loadeight(r, in, st, b0, 0, mix);
#pragma GCC unroll 8
    for (int e = 0; e < 8; e++) {
        _mm_store_si128(kept + e, r[e]);
    }
    // The registers are read back from spill, not kept live beside the next
    // eight rows.
    asm volatile("" ::: "memory");
    loadeight(r, in, st, b0, 8, mix);
#pragma GCC unroll 8
    for (int e = 0; e < 8; e++) {
        v128 x = _mm_load_si128(kept + e);
        pair64(x, r[e]);
        if (mix == mixing::mixdst) {
            // On the columns of the transposed tile: columns 2m and 2m + 1
            // are the two registers of a pair.
            mixinto(r[e], x);
        }
        putcolumn(out, bitreverse(e), bn, again, nr, x);
        putcolumn(out, bitreverse(e) + 1, bn, again, nr, r[e]);
    }
}

// The tiles of a column are taken from the last to the first (kernels.h).
void transpose(const std::uint8_t* src, rowstarts from, int nr, int nc, std::uint8_t* dst,
               mixing mix, std::uint8_t* spill) {
    for (int b0 = 0; b0 < nc; b0 += tileside) {
        const int bn = nc - b0 < tileside ? nc - b0 : tileside;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / tileside] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            // Most tiles are whole and need no copy: for them the tests are dropped.
            if (bn == tileside && a0 >= wrapcells) {
                tile16(in, st, b0, mix, out, tileside, false, nr, spill);
            } else {
                tile16(in, st, b0, mix, out, bn, a0 < wrapcells, nr, spill);
            }
        }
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

void sse2clearregisters() {
    asm volatile("pxor %%xmm0, %%xmm0\n\t"
                 "pxor %%xmm1, %%xmm1\n\t"
                 "pxor %%xmm2, %%xmm2\n\t"
                 "pxor %%xmm3, %%xmm3\n\t"
                 "pxor %%xmm4, %%xmm4\n\t"
                 "pxor %%xmm5, %%xmm5\n\t"
                 "pxor %%xmm6, %%xmm6\n\t"
                 "pxor %%xmm7, %%xmm7\n\t"
                 "pxor %%xmm8, %%xmm8\n\t"
                 "pxor %%xmm9, %%xmm9\n\t"
                 "pxor %%xmm10, %%xmm10\n\t"
                 "pxor %%xmm11, %%xmm11\n\t"
                 "pxor %%xmm12, %%xmm12\n\t"
                 "pxor %%xmm13, %%xmm13\n\t"
                 "pxor %%xmm14, %%xmm14\n\t"
                 "pxor %%xmm15, %%xmm15" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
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
    .showcells = sse2showcells,
};

#undef PAGE_INLINE
