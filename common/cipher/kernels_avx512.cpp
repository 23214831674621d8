// The 512-bit kernels: the transpose four 16 x 16 tiles in AVX-512 registers,
// one above the other (64 rows of a column of tiles, each column of the
// result one store) where the matrix has more than two rows of tiles, else
// side by side; the first transpose of a block with masked loads, the last one
// of the way back with masked stores, the row permutes of routed plans with the
// two-table byte permute of VBMI, the mixing rounds in one pass as skews of
// the lines with byte blends, and the display cells 64 at a time. As in the
// AVX2 kernels, the exchanges of halves work within each 16 bytes, so that
// tile q of the four is transposed in the 16 bytes q of each register; a last
// group of tiles narrower than four stores only the columns it has.
//
// This file is built without processor flags: every function of it carries
// the target attribute instead, so that nothing compiled for AVX-512 can be
// shared with other files, and it is reached only through avx512kernels, which
// kernels.cpp uses only on processors that have AVX-512 F, BW, VL and VBMI
// (and AVX2, whose kernels take the matrices of no more than 32 columns).
#include <immintrin.h>

// GCC 12's own AVX-512 header builds the unmasked forms of some intrinsics
// from masked ones with an undefined source, and then warns that the source
// may be used uninitialized, inlined into any code that calls them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "cipher/kernels.h"

#define PAGE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#define PAGE_INLINE                                                                                \
    inline __attribute__((always_inline, target("avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace {

using v512 = __m512i;

// A register holds one row of four tiles: two of the widest loads of the
// rotated rows, or 64 cells of an unrotated one.
inline constexpr int widest = 64;
static_assert(sizeof(v512) == widest && widest == 4 * tileside && widest == 2 * widestload);

// x and y exchange halves in each 16 bytes: x takes the low halves of both,
// interleaved in units of 8, 16, 32 or 64 bits, and y their high halves.
PAGE_INLINE void pair8(v512& x, v512& y) {
    const v512 lo = _mm512_unpacklo_epi8(x, y);
    y = _mm512_unpackhi_epi8(x, y);
    x = lo;
}
PAGE_INLINE void pair16(v512& x, v512& y) {
    const v512 lo = _mm512_unpacklo_epi16(x, y);
    y = _mm512_unpackhi_epi16(x, y);
    x = lo;
}
PAGE_INLINE void pair32(v512& x, v512& y) {
    const v512 lo = _mm512_unpacklo_epi32(x, y);
    y = _mm512_unpackhi_epi32(x, y);
    x = lo;
}
PAGE_INLINE void pair64(v512& x, v512& y) {
    const v512 lo = _mm512_unpacklo_epi64(x, y);
    y = _mm512_unpackhi_epi64(x, y);
    x = lo;
}

// The sixteen rows of four tiles, row a in r[a].
struct rows16 {
    v512 r[tileside];
};

// Transposes the four tiles in place: four rounds of halves exchanged between
// registers 1, 2, 4 and 8 apart leave column b of each tile in register
// bitreverse(b), in the 16 bytes of its tile.
PAGE_INLINE void tiles(rows16& t) {
#pragma GCC unroll 16
    for (int d = 0; d < tileside; d += 2) {
        pair8(t.r[d], t.r[d + 1]);
    }
#pragma GCC unroll 16
    for (int d = 0; d < tileside; d += 4) {
        pair16(t.r[d], t.r[d + 2]);
        pair16(t.r[d + 1], t.r[d + 3]);
    }
#pragma GCC unroll 16
    for (int d = 0; d < tileside; d += 8) {
#pragma GCC unroll 16
        for (int e = 0; e < 4; e++) {
            pair32(t.r[d + e], t.r[d + e + 4]);
        }
    }
#pragma GCC unroll 16
    for (int e = 0; e < 8; e++) {
        pair64(t.r[e], t.r[e + 8]);
    }
}

// The register that holds column b of the transposed tiles.
constexpr int bitreverse(int b) {
    return ((b & 1) << 3) | ((b & 2) << 1) | ((b & 4) >> 1) | ((b & 8) >> 3);
}

// A mask of the first n of 64 bytes.
PAGE_INLINE __mmask64 firstbytes(int n) {
    return _cvtu64_mask64(n >= widest ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
}

// Stores v as 16 cells of a dst row at o and, when again is set, again as
// their copy behind the row, nr cells on.
PAGE_INLINE void putcells(std::uint8_t* o, bool again, int nr, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (again) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + nr), v);
    }
}

// Column b of the four transposed tiles, v: tile q's column (16 bytes q) as
// the dst row at out + (b + tileside q) * tilestride, each when it is below bn,
// with their first cells again when again is set.
PAGE_INLINE void putcolumns(std::uint8_t* out, int b, int bn, bool again, int nr, v512 v) {
    if (b < bn) {
        putcells(out + b * tilestride, again, nr, _mm512_castsi512_si128(v));
    }
    if (b + tileside < bn) {
        putcells(out + (b + tileside) * tilestride, again, nr, _mm512_extracti32x4_epi32(v, 1));
    }
    if (b + 2 * tileside < bn) {
        putcells(out + (b + 2 * tileside) * tilestride, again, nr, _mm512_extracti32x4_epi32(v, 2));
    }
    if (b + 3 * tileside < bn) {
        putcells(out + (b + 3 * tileside) * tilestride, again, nr, _mm512_extracti32x4_epi32(v, 3));
    }
}

// The transposed tiles stored: only the first bn columns, with their first
// cells again when again is set; the mix of the dst rows done first when mix
// says so (columns 2m and 2m + 1 are in registers bitreverse(2m) and
// bitreverse(2m) + 8).
PAGE_INLINE void puttiles(rows16& t, mixing mix, std::uint8_t* out, int bn, bool again, int nr) {
    if (mix == mixing::mixdst) {
#pragma GCC unroll 16
        for (int b = 0; b < tileside; b += 2) {
            t.r[bitreverse(b + 1)] = _mm512_xor_si512(t.r[bitreverse(b + 1)], t.r[bitreverse(b)]);
        }
    }
#pragma GCC unroll 16
    for (int b = 0; b < tileside; b++) {
        putcolumns(out, b, bn, again, nr, t.r[bitreverse(b)]);
    }
}

// The rows of four tiles side by side: the rows at in, each read from st[a]
// and, for its second 32 cells, from st[a + 2 tilerows] (the column of tiles
// two on), or from cell b0 when st is null.
PAGE_INLINE void loadtiles(rows16& t, const std::uint8_t* in, const std::uint8_t* st, int b0) {
#pragma GCC unroll 16
    for (int a = 0; a < tileside; a++) {
        const std::uint8_t* row = in + a * tilestride;
        if (st != nullptr) {
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + st[a]));
            const __m256i hi =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + st[a + 2 * tilerows]));
            t.r[a] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
        } else {
            t.r[a] = _mm512_loadu_si512(row + b0);
        }
    }
}

// Four tiles side by side, loaded as loadtiles has it, written as the dst rows
// at out.
PAGE_INLINE void tile64(const std::uint8_t* in, const std::uint8_t* st, int b0, mixing mix,
                        std::uint8_t* out, int bn, bool again, int nr) {
    rows16 t;
    loadtiles(t, in, st, b0);
    if (mix == mixing::mixsrc) {
// On the rows as loaded: a tile starts at an even row, so the pairs of
// the mix lie within it.
#pragma GCC unroll 16
        for (int a = 0; a < tileside; a += 2) {
            t.r[a + 1] = _mm512_xor_si512(t.r[a + 1], t.r[a]);
        }
    }
    tiles(t);
    puttiles(t, mix, out, bn, again, nr);
}

// The tiles of a column are taken from the last to the first (kernels.h). The
// unrotated reads of 64 cells from cell 64 end at cell 127, within the row.
// Columns 64 at a time while more than 32 are left; the last 32 or fewer, and
// a matrix of no more than 32 columns, go to the AVX2 kernels, whose two tiles
// they fill better: their columns are a matrix of their own whose rows start
// b0 cells on, or whose rotation tables start b0 / tileside columns of tiles
// on, and whose dst rows start b0 rows on.
PAGE_AVX512 void transposeacross(const std::uint8_t* src, rowstarts from, int nr, int nc,
                                 std::uint8_t* dst, mixing mix, std::uint8_t* spill) {
    static_assert(routerow <= tilestride && widest % tileside == 0);
    int b0 = 0;
    for (; nc - b0 > widestload; b0 += widest) {
        const int bn = nc - b0 < widest ? nc - b0 : widest;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / tileside] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            if (bn == widest && a0 >= wrapcells) {
                tile64(in, st, b0, mix, out, widest, false, nr);
            } else {
                tile64(in, st, b0, mix, out, bn, a0 < wrapcells, nr);
            }
        }
    }
    if (b0 < nc) {
        avx2kernels.transpose(from != nullptr ? src : src + b0,
                              from != nullptr ? from + b0 / tileside : nullptr, nr, nc - b0,
                              dst + b0 * tilestride, mix, spill);
    }
}

// Four tiles one above the other: row a of the tiles holds, in its 16 bytes
// q, 16 cells of the row a + tileside q at in, read from st[a + tileside q],
// or from cell b0 when st is null. Only the first rows tiles are read; the
// bytes of the others repeat tile 0 and are never stored as cells of the
// result. Each row is loaded by a broadcast under a lane mask, which needs no
// shuffle.
PAGE_INLINE void loadcolumn(rows16& t, const std::uint8_t* in, const std::uint8_t* st, int b0,
                            int rows) {
#pragma GCC unroll 16
    for (int a = 0; a < tileside; a++) {
        const auto at = [&](int q) {
            const int r = a + tileside * q;
            return reinterpret_cast<const __m128i*>(in + r * tilestride +
                                                    (st != nullptr ? st[r] : b0));
        };
        v512 v = _mm512_broadcast_i32x4(_mm_loadu_si128(at(0)));
        if (rows > 1) {
            v = _mm512_mask_broadcast_i32x4(v, 0x00F0, _mm_loadu_si128(at(1)));
        }
        if (rows > 2) {
            v = _mm512_mask_broadcast_i32x4(v, 0x0F00, _mm_loadu_si128(at(2)));
        }
        if (rows > 3) {
            v = _mm512_mask_broadcast_i32x4(v, 0xF000, _mm_loadu_si128(at(3)));
        }
        t.r[a] = v;
    }
}

// The transposed tiles of a column of tiles as the dst rows at out: column b
// of the tiles is 64 cells of the dst row b, one store, and, when again is
// set, its first wrapcells cells once more behind the row, nr cells on. Only
// the first bn columns are stored; the mix of the dst rows is done first when
// mix says so.
PAGE_INLINE void putcolumn64(rows16& t, mixing mix, std::uint8_t* out, int bn, bool again, int nr) {
    if (mix == mixing::mixdst) {
#pragma GCC unroll 16
        for (int b = 0; b < tileside; b += 2) {
            t.r[bitreverse(b + 1)] = _mm512_xor_si512(t.r[bitreverse(b + 1)], t.r[bitreverse(b)]);
        }
    }
    static_assert(wrapcells == sizeof(__m256i));
#pragma GCC unroll 16
    for (int b = 0; b < tileside; b++) {
        if (b < bn) {
            std::uint8_t* o = out + b * tilestride;
            _mm512_storeu_si512(o, t.r[bitreverse(b)]);
            if (again) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + nr),
                                    _mm512_castsi512_si256(t.r[bitreverse(b)]));
            }
        }
    }
}

// Up to 64 rows of a column of tiles, loaded as loadcolumn has it, written as
// putcolumn64 has it.
PAGE_INLINE void column64(const std::uint8_t* in, const std::uint8_t* st, int b0, int rows,
                          mixing mix, std::uint8_t* out, int bn, bool again, int nr) {
    rows16 t;
    loadcolumn(t, in, st, b0, rows);
    if (mix == mixing::mixsrc) {
// On the rows as loaded: a tile starts at an even row, so the pairs of
// the mix lie within it.
#pragma GCC unroll 16
        for (int a = 0; a < tileside; a += 2) {
            t.r[a + 1] = _mm512_xor_si512(t.r[a + 1], t.r[a]);
        }
    }
    tiles(t);
    putcolumn64(t, mix, out, bn, again, nr);
}

// A column of tiles at a time, its rows 64 at a time from the last 64 (or
// fewer) to the first, so that the copy of a dst row's first cells is stored
// after the cells that the last tiles write past the row's end (kernels.h);
// no row past the matrix's last row of tiles is read. The stores of 64 cells
// from cell 64 end at cell 127, within the row.
PAGE_AVX512 void transposedown(const std::uint8_t* src, rowstarts from, int nr, int nc,
                               std::uint8_t* dst, mixing mix) {
    static_assert(routerow <= tilestride && widest % tileside == 0 &&
                  2 * std::ptrdiff_t{widest} <= tilestride);
    const int tilesdown = wholetiles(nr);
    for (int b0 = (nc - 1) / tileside * tileside; b0 >= 0; b0 -= tileside) {
        const int bn = nc - b0 < tileside ? nc - b0 : tileside;
        const std::uint8_t* st = from != nullptr ? from[b0 / tileside] : nullptr;
        std::uint8_t* out = dst + b0 * tilestride;
        for (int a0 = (tilesdown - 1) / 4 * widest; a0 >= 0; a0 -= widest) {
            const int rows = tilesdown - a0 / tileside;
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* sa = st != nullptr ? st + a0 : nullptr;
            if (a0 >= wrapcells && rows >= 4 && bn == tileside) {
                column64(in, sa, b0, 4, mix, out + a0, tileside, false, nr);
            } else if (rows >= 4) {
                column64(in, sa, b0, 4, mix, out + a0, bn, a0 < wrapcells, nr);
            } else if (rows == 3) {
                column64(in, sa, b0, 3, mix, out + a0, bn, a0 < wrapcells, nr);
            } else if (rows == 2) {
                column64(in, sa, b0, 2, mix, out + a0, bn, a0 < wrapcells, nr);
            } else {
                column64(in, sa, b0, 1, mix, out + a0, bn, a0 < wrapcells, nr);
            }
        }
    }
}

// The 16 bytes q of v.
PAGE_INLINE __m128i lane(v512 v, int q) {
    switch (q) {
    case 0:
        return _mm512_castsi512_si128(v);
    case 1:
        return _mm512_extracti32x4_epi32(v, 1);
    case 2:
        return _mm512_extracti32x4_epi32(v, 2);
    default:
        return _mm512_extracti32x4_epi32(v, 3);
    }
}

// The cells of pieces of lines (each piece from an even cell) mixed: each odd
// cell XORed with the even one before it.
PAGE_INLINE v512 mixed(v512 v) {
    return _mm512_xor_si512(v, _mm512_slli_epi16(v, 8));
}

// A mixing round in one pass, as roundfn: for each group of 64 cells, from
// the last to the first (so that the copy of a line's first cells is stored
// after the cells that the last group writes past the line's end), a
// register a step, each of four pieces of 16 cells from the lines that
// cipherskew's table says. The skew takes cell k of each piece from the
// register k steps back, the bits of k one at a time: each step blends its
// register with the one 1, 2, 4 and 8 steps back, each register of the
// steps between kept for it (15 registers), and the cells past a multiple of
// wide - 1 from one step further back. The forward round mixes the pieces
// as they are read, the round back the result.
template <bool back>
PAGE_AVX512 void skewround(const std::uint8_t* src, const std::uint16_t (*pieces)[skewsteps][4],
                           const std::uint64_t* wrap, int steps, int nr, int nc,
                           std::uint8_t* dst) {
    static_assert(skewsteps % skewunroll == 0 && skewunroll == 8 && skewlead >= tileside);
    // The cells k of each piece with bit 0, 1, 2 and 3 of k set.
    const __mmask64 bit0 = _cvtu64_mask64(0xAAAAAAAAAAAAAAAA);
    const __mmask64 bit1 = _cvtu64_mask64(0xCCCCCCCCCCCCCCCC);
    const __mmask64 bit2 = _cvtu64_mask64(0xF0F0F0F0F0F0F0F0);
    const __mmask64 bit3 = _cvtu64_mask64(0xFF00FF00FF00FF00);
    const int lead = steps - nr;
    for (int g = (nc - 1) / widest; g >= 0; g--) {
        const __mmask64 late = _cvtu64_mask64(wrap[g]);
        const std::uint16_t(*at)[4] = pieces[g];
        v512 before = _mm512_setzero_si512(); // the register of the step before
        v512 one[2];  // the registers after the blend by bit 0, of the last 2 steps
        v512 two[4];  // by bit 1, of the last 4 steps
        v512 four[8]; // by bit 2, of the last 8 steps
        v512 eight = _mm512_setzero_si512(); // by bit 3, of the step before
#pragma GCC unroll 8
        for (int p = 0; p < skewunroll; p++) {
            four[p] = _mm512_setzero_si512();
            if (p < 4) {
                two[p] = _mm512_setzero_si512();
            }
            if (p < 2) {
                one[p] = _mm512_setzero_si512();
            }
        }
        for (int n0 = 0; n0 < steps; n0 += skewunroll) {
#pragma GCC unroll 8
            for (int p = 0; p < skewunroll; p++) {
                const int n = n0 + p;
                const std::uint16_t* x = at[n];
                v512 v = _mm512_broadcast_i32x4(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x[0])));
                v = _mm512_mask_broadcast_i32x4(
                    v, 0x00F0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x[1])));
                v = _mm512_mask_broadcast_i32x4(
                    v, 0x0F00, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x[2])));
                v = _mm512_mask_broadcast_i32x4(
                    v, 0xF000, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x[3])));
                if constexpr (!back) {
                    v = mixed(v);
                }
                const v512 a = _mm512_mask_blend_epi8(bit0, v, before);
                before = v;
                const v512 b = _mm512_mask_blend_epi8(bit1, a, one[p % 2]);
                one[p % 2] = a;
                const v512 c = _mm512_mask_blend_epi8(bit2, b, two[p % 4]);
                two[p % 4] = b;
                const v512 d = _mm512_mask_blend_epi8(bit3, c, four[p]);
                four[p] = c;
                v512 o = _mm512_mask_blend_epi8(late, d, eight);
                eight = d;
                if constexpr (back) {
                    o = mixed(o);
                }
                if (n >= lead) {
                    const int m = back ? n - lead : steps - 1 - n;
                    std::uint8_t* line = dst + m * tilestride;
                    _mm512_store_si512(line + std::ptrdiff_t{g} * widest, o);
                    if (g == 0) {
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + nc),
                                            _mm512_castsi512_si256(o));
                    }
                }
            }
        }
    }
}

// As roundfn.
PAGE_AVX512 void round(const std::uint8_t* src, const std::uint16_t (*pieces)[skewsteps][4],
                       const std::uint64_t* wrap, int steps, int nr, int nc, bool back,
                       std::uint8_t* dst) {
    static_assert(wrapcells == sizeof(__m256i) && skewgroups * widest <= routerow);
    if (back) {
        skewround<true>(src, pieces, wrap, steps, nr, nc, dst);
    } else {
        skewround<false>(src, pieces, wrap, steps, nr, nc, dst);
    }
}

// 16 cells of a block row at out + at, the block ending at end: a whole store
// where the 16 cells end within the block (cells past its row are written
// again later with their own), else a store under the byte mask of the cells
// left.
PAGE_INLINE void putblock(std::uint8_t* out, std::ptrdiff_t at, std::ptrdiff_t end, __m128i v) {
    if (at + tileside <= end) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
    } else {
        const auto k = static_cast<__mmask16>((1U << (end - at)) - 1);
        _mm_mask_storeu_epi8(out + at, k, v);
    }
}

// The tiles of a column are taken from the last to the first, and the columns
// of tiles from the first: the cells that a row's last tile writes past the
// row's end, into the next row, are then written again, with their own, by a
// tile that comes later.
PAGE_AVX512 void toblockacross(const std::uint8_t* src, rowstarts from, int nr, int nc,
                               std::uint8_t* out) {
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(nr) * nc;
    const std::ptrdiff_t step = std::ptrdiff_t{tileside} * nr;
    for (int b0 = 0; b0 < nc; b0 += widest) {
        const int bn = nc - b0 < widest ? nc - b0 : widest;
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            rows16 t;
            loadtiles(t, src + a0 * tilestride,
                      from != nullptr ? from[b0 / tileside] + a0 : nullptr, b0);
            tiles(t);
            const std::ptrdiff_t at0 = static_cast<std::ptrdiff_t>(b0) * nr + a0;
            // Rows in order, tile q of the four after tile q - 1, so that a
            // row's first cells come after what the row before spilled there.
#pragma GCC unroll 4
            for (int q = 0; q < 4; q++) {
#pragma GCC unroll 16
                for (int b = 0; b < tileside; b++) {
                    if (b + tileside * q < bn) {
                        putblock(out, at0 + static_cast<std::ptrdiff_t>(b) * nr + q * step, end,
                                 lane(t.r[bitreverse(b)], q));
                    }
                }
            }
        }
    }
}

// The first transpose of a block: row a of the tiles is the 64 cells from b0
// of block row a, loaded under the byte mask of the cells the row has from b0
// (the rest read as zero and never touched), or zero for a row at nr or
// beyond.
PAGE_AVX512 void fromblock(const std::uint8_t* in, int nr, int nc, std::uint8_t* dst,
                           std::uint8_t* spill) {
    if (nc <= widestload) {
        avx2kernels.fromblock(in, nr, nc, dst, spill);
        return;
    }
    for (int b0 = 0; b0 < nc; b0 += widest) {
        const int bn = nc - b0 < widest ? nc - b0 : widest;
        const __mmask64 k = firstbytes(bn);
        for (int a0 = (nr - 1) / tileside * tileside; a0 >= 0; a0 -= tileside) {
            rows16 t;
            const int an = nr - a0 < tileside ? nr - a0 : tileside;
#pragma GCC unroll 16
            for (int a = 0; a < tileside; a++) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(a0 + a) * nc + b0;
                const __mmask64 ka = a < an ? k : _cvtu64_mask64(0);
                t.r[a] = _mm512_maskz_loadu_epi8(ka, in + at);
            }
            tiles(t);
            puttiles(t, mixing::none, dst + b0 * tilestride + a0, bn, a0 < wrapcells, nr);
        }
    }
}

// Column by column of tiles, 64 rows at a time: column b of the transposed
// tiles is 64 cells of the block's row b from cell a0, stored under the byte
// mask of the cells the row has from a0, so that nothing beyond the row is
// written.
PAGE_AVX512 void toblockdown(const std::uint8_t* src, rowstarts from, int nr, int nc,
                             std::uint8_t* out) {
    const int tilesdown = wholetiles(nr);
    for (int b0 = 0; b0 < nc; b0 += tileside) {
        const int bn = nc - b0 < tileside ? nc - b0 : tileside;
        const std::uint8_t* st = from != nullptr ? from[b0 / tileside] : nullptr;
        for (int a0 = 0; a0 < nr; a0 += widest) {
            const int rows = tilesdown - a0 / tileside;
            rows16 t;
            loadcolumn(t, src + a0 * tilestride, st != nullptr ? st + a0 : nullptr, b0,
                       rows < 4 ? rows : 4);
            tiles(t);
            const __mmask64 k = firstbytes(nr - a0);
#pragma GCC unroll 16
            for (int b = 0; b < tileside; b++) {
                if (b < bn) {
                    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(b0 + b) * nr + a0;
                    _mm512_mask_storeu_epi8(out + at, k, t.r[bitreverse(b)]);
                }
            }
        }
    }
}

// Matrices of more than two rows of tiles go down the columns of tiles, 64
// rows in a register; flatter ones, whose rows would leave most of such a
// register empty, go across, four tiles side by side.
inline constexpr int downrows = 2 * tileside;

// As transposefn, down or across as the matrix's rows say.
PAGE_AVX512 void transpose(const std::uint8_t* src, rowstarts from, int nr, int nc,
                           std::uint8_t* dst, mixing mix, std::uint8_t* spill) {
    if (nr > downrows) {
        transposedown(src, from, nr, nc, dst, mix);
    } else {
        transposeacross(src, from, nr, nc, dst, mix, spill);
    }
}

// As toblockfn, down or across as the matrix's rows say.
PAGE_AVX512 void toblock(const std::uint8_t* src, rowstarts from, int nr, int nc, std::uint8_t* out,
                         std::uint8_t* /*spill*/) {
    if (nr > downrows) {
        toblockdown(src, from, nr, nc, out);
    } else {
        toblockacross(src, from, nr, nc, out);
    }
}

// Each row in two registers (cells 0..63 and 64..127, loaded under the mask of
// the srclen cells it has), permuted by its two registers of indices with the
// two-table byte permute, XORed with its row of with, loaded under the mask of
// the len cells wanted, and stored under that mask.
PAGE_AVX512 void permuterows(const std::uint8_t* src, std::ptrdiff_t srcstride, int srclen,
                             const std::uint8_t* idx, int n, int len, const std::uint8_t* with,
                             std::uint8_t* dst, std::ptrdiff_t dststride) {
    static_assert(routerow == 2 * widest);
    const __mmask64 inlo = firstbytes(srclen);
    const __mmask64 inhi = firstbytes(srclen > widest ? srclen - widest : 0);
    const __mmask64 outlo = firstbytes(len);
    const __mmask64 outhi = firstbytes(len > widest ? len - widest : 0);
    for (int r = 0; r < n; r++) {
        const std::uint8_t* s = src + r * srcstride;
        const std::uint8_t* x = idx + static_cast<std::ptrdiff_t>(r) * routerow;
        std::uint8_t* d = dst + r * dststride;
        const v512 lo = _mm512_maskz_loadu_epi8(inlo, s);
        const v512 hi = _mm512_maskz_loadu_epi8(inhi, s + widest);
        v512 first = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(x), hi);
        v512 second = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(x + widest), hi);
        if (with != nullptr) {
            const std::uint8_t* w = with + static_cast<std::ptrdiff_t>(r) * len;
            first = _mm512_xor_si512(first, _mm512_maskz_loadu_epi8(outlo, w));
            second = _mm512_xor_si512(second, _mm512_maskz_loadu_epi8(outhi, w + widest));
        }
        _mm512_mask_storeu_epi8(d, outlo, first);
        _mm512_mask_storeu_epi8(d + widest, outhi, second);
    }
}

// The display cells 64 at a time, the cells of a row under a byte mask both
// ways, so that nothing beyond a row's wide cells is read or written.
PAGE_AVX512 void showcells(unsigned char* out, std::ptrdiff_t outstride, const std::uint8_t* cells,
                           int wide, int high) {
    const v512 floor = _mm512_set1_epi8(static_cast<char>(showfloor));
    const v512 star = _mm512_set1_epi8(static_cast<char>(showstar));
    for (int j = 0; j < high; j++, out += outstride, cells += wide) {
        for (int p = 0; p < wide; p += widest) {
            const __mmask64 k = firstbytes(wide - p);
            const v512 c = _mm512_maskz_loadu_epi8(k, cells + p);
            const __mmask64 low = _mm512_cmplt_epu8_mask(c, floor);
            _mm512_mask_storeu_epi8(out + p, k, _mm512_mask_blend_epi8(low, c, star));
        }
    }
}

// Asked once per process (kernels.cpp). __builtin_cpu_supports also checks
// that the system saves the 512-bit registers and the mask registers.
bool runs() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512vbmi") != 0;
}

} // namespace

// The upper 16, which the C library's copies use on such processors, and the
// lower 16 whole. Needs only AVX-512 F (kernels.cpp).
__attribute__((target("avx512f"))) void avx512clearregisters() {
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                 "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
                 "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
                 "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
                 "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                 "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
                 "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
                 "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
                 "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
                 "vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16",
                       "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                       "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

constinit const roundshowkernels avx512kernels = {
    .name = "avx512",
    .runs = runs,
    .transpose = transpose,
    .showcells = showcells,
    .fromblock = fromblock,
    .permuterows = permuterows,
    .toblock = toblock,
    .round = round,
};

#undef PAGE_INLINE
#undef PAGE_AVX512
