#include "cipher/fastshuffle.h"

#include <cstring>

// SSE2 is part of every x86-64 processor; 256-bit registers are used where the
// processor running the program has them (makeplan asks).
#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
#define PAGECRYPT_SIMD 1
#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#define PAGECRYPT_AVX2 1
#include <immintrin.h>
#endif
#endif

#include "cipher/shuffle.h"
#include "platform/platform.h"

namespace {

#if !defined(PAGECRYPT_SIMD)
// The mixing pass on the row-major matrix: each odd row XORed with the row
// before it, over n cells. (The SIMD transposes do it in registers.)
void mixrows(std::uint8_t* rows, int high, int n) {
    for (int j = 1; j < high; j += 2) {
        const std::uint8_t* mix1 = rows + (j - 1) * tilestride;
        std::uint8_t* mix2 = rows + j * tilestride;
        for (int i = 0; i < n; i++) {
            mix2[i] ^= mix1[i];
        }
    }
}
#endif

#if defined(PAGECRYPT_SIMD)
// Registers x and y exchange halves at the given element width; v names the
// register width (_mm or _mm256, whose halves are exchanged in each 16 bytes).
#define PAGE_PAIR(v, width, x, y)                                                                  \
    do {                                                                                           \
        auto lo = v##_unpacklo_##width(r##x, r##y);                                                \
        r##y = v##_unpackhi_##width(r##x, r##y);                                                   \
        r##x = lo;                                                                                 \
    } while (0)

// Transposes the 16 x 16 tile in r0 .. r15 in place (in each 16 bytes of them):
// four rounds of halves exchanged between registers 1, 2, 4 and 8 apart leave
// column b of the tile in register bitreverse(b).
#define PAGE_TILE(v)                                                                               \
    do {                                                                                           \
        PAGE_PAIR(v, epi8, 0, 1);                                                                  \
        PAGE_PAIR(v, epi8, 2, 3);                                                                  \
        PAGE_PAIR(v, epi8, 4, 5);                                                                  \
        PAGE_PAIR(v, epi8, 6, 7);                                                                  \
        PAGE_PAIR(v, epi8, 8, 9);                                                                  \
        PAGE_PAIR(v, epi8, 10, 11);                                                                \
        PAGE_PAIR(v, epi8, 12, 13);                                                                \
        PAGE_PAIR(v, epi8, 14, 15);                                                                \
        PAGE_PAIR(v, epi16, 0, 2);                                                                 \
        PAGE_PAIR(v, epi16, 1, 3);                                                                 \
        PAGE_PAIR(v, epi16, 4, 6);                                                                 \
        PAGE_PAIR(v, epi16, 5, 7);                                                                 \
        PAGE_PAIR(v, epi16, 8, 10);                                                                \
        PAGE_PAIR(v, epi16, 9, 11);                                                                \
        PAGE_PAIR(v, epi16, 12, 14);                                                               \
        PAGE_PAIR(v, epi16, 13, 15);                                                               \
        PAGE_PAIR(v, epi32, 0, 4);                                                                 \
        PAGE_PAIR(v, epi32, 1, 5);                                                                 \
        PAGE_PAIR(v, epi32, 2, 6);                                                                 \
        PAGE_PAIR(v, epi32, 3, 7);                                                                 \
        PAGE_PAIR(v, epi32, 8, 12);                                                                \
        PAGE_PAIR(v, epi32, 9, 13);                                                                \
        PAGE_PAIR(v, epi32, 10, 14);                                                               \
        PAGE_PAIR(v, epi32, 11, 15);                                                               \
        PAGE_PAIR(v, epi64, 0, 8);                                                                 \
        PAGE_PAIR(v, epi64, 1, 9);                                                                 \
        PAGE_PAIR(v, epi64, 2, 10);                                                                \
        PAGE_PAIR(v, epi64, 3, 11);                                                                \
        PAGE_PAIR(v, epi64, 4, 12);                                                                \
        PAGE_PAIR(v, epi64, 5, 13);                                                                \
        PAGE_PAIR(v, epi64, 6, 14);                                                                \
        PAGE_PAIR(v, epi64, 7, 15);                                                                \
    } while (0)

// The mix on the rows as loaded: a tile starts at an even row, so the pairs of
// the mix lie within it.
#define PAGE_MIXROWS(op)                                                                           \
    do {                                                                                           \
        r1 = op(r1, r0);                                                                           \
        r3 = op(r3, r2);                                                                           \
        r5 = op(r5, r4);                                                                           \
        r7 = op(r7, r6);                                                                           \
        r9 = op(r9, r8);                                                                           \
        r11 = op(r11, r10);                                                                        \
        r13 = op(r13, r12);                                                                        \
        r15 = op(r15, r14);                                                                        \
    } while (0)

// The mix on the columns of a transposed tile: columns 2m and 2m + 1 are in
// registers q and q + 8.
#define PAGE_MIXCOLUMNS(op)                                                                        \
    do {                                                                                           \
        r8 = op(r8, r0);                                                                           \
        r12 = op(r12, r4);                                                                         \
        r10 = op(r10, r2);                                                                         \
        r14 = op(r14, r6);                                                                         \
        r9 = op(r9, r1);                                                                           \
        r13 = op(r13, r5);                                                                         \
        r11 = op(r11, r3);                                                                         \
        r15 = op(r15, r7);                                                                         \
    } while (0)

// Stores column b of a transposed tile, held in register q, with put(b, q).
#define PAGE_STORES(put)                                                                           \
    do {                                                                                           \
        put(0, 0);                                                                                 \
        put(1, 8);                                                                                 \
        put(2, 4);                                                                                 \
        put(3, 12);                                                                                \
        put(4, 2);                                                                                 \
        put(5, 10);                                                                                \
        put(6, 6);                                                                                 \
        put(7, 14);                                                                                \
        put(8, 1);                                                                                 \
        put(9, 9);                                                                                 \
        put(10, 5);                                                                                \
        put(11, 13);                                                                               \
        put(12, 3);                                                                                \
        put(13, 11);                                                                               \
        put(14, 7);                                                                                \
        put(15, 15);                                                                               \
    } while (0)

// Writes v as 16 cells of a dst row at o and, for the first cells of the row,
// again as their copy behind the row, nr bytes on.
inline void putcells(std::uint8_t* o, bool again, int nr, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (again) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + nr), v);
    }
}
#endif

// How the transposes treat the mix, the XOR of each odd row with the even row
// before it: not at all, on the rows of src as they are read, or on the rows
// of dst before they are written (src itself is never changed).
enum class mixing { none, mixsrc, mixdst };

#if defined(PAGECRYPT_SIMD)
// Loads r0 .. r15 of type t with load from the 16 rows that start at in, each
// read from where st says (or from b0 when st is null).
#define PAGE_ROW(t, load, a)                                                                       \
    t r##a = load(reinterpret_cast<const t*>(in + (a)*tilestride + (st != nullptr ? st[a] : b0)))
#define PAGE_LOADS(t, load)                                                                        \
    PAGE_ROW(t, load, 0);                                                                          \
    PAGE_ROW(t, load, 1);                                                                          \
    PAGE_ROW(t, load, 2);                                                                          \
    PAGE_ROW(t, load, 3);                                                                          \
    PAGE_ROW(t, load, 4);                                                                          \
    PAGE_ROW(t, load, 5);                                                                          \
    PAGE_ROW(t, load, 6);                                                                          \
    PAGE_ROW(t, load, 7);                                                                          \
    PAGE_ROW(t, load, 8);                                                                          \
    PAGE_ROW(t, load, 9);                                                                          \
    PAGE_ROW(t, load, 10);                                                                         \
    PAGE_ROW(t, load, 11);                                                                         \
    PAGE_ROW(t, load, 12);                                                                         \
    PAGE_ROW(t, load, 13);                                                                         \
    PAGE_ROW(t, load, 14);                                                                         \
    PAGE_ROW(t, load, 15)

// One 16 x 16 tile in 128-bit registers: the rows at in, read from st (or
// from b0), written as the dst rows at out; only the first bn columns are
// stored, with their first cells again when again is set.
inline __attribute__((always_inline)) void tile16(const std::uint8_t* in, const std::uint8_t* st,
                                                  int b0, mixing mix, std::uint8_t* out, int bn,
                                                  bool again, int nr) {
    PAGE_LOADS(__m128i, _mm_loadu_si128);
    if (mix == mixing::mixsrc) {
        PAGE_MIXROWS(_mm_xor_si128);
    }
    PAGE_TILE(_mm);
    if (mix == mixing::mixdst) {
        PAGE_MIXCOLUMNS(_mm_xor_si128);
    }
#define PAGE_PUT(b, q)                                                                             \
    do {                                                                                           \
        if ((b) < bn) {                                                                            \
            putcells(out + (b)*tilestride, again, nr, r##q);                                       \
        }                                                                                          \
    } while (0)
    PAGE_STORES(PAGE_PUT);
#undef PAGE_PUT
}

// The transpose one 16 x 16 tile at a time, in 128-bit registers.
void transpose16(const std::uint8_t* src, const std::uint8_t (*from)[tilerows], int nr, int nc,
                 std::uint8_t* dst, mixing mix) {
    for (int b0 = 0; b0 < nc; b0 += 16) {
        const int bn = nc - b0 < 16 ? nc - b0 : 16;
        for (int a0 = (nr - 1) & ~15; a0 >= 0; a0 -= 16) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / 16] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            // Most tiles are whole and need no copy: for them the tests are dropped.
            if (bn == 16 && a0 >= rowagain) {
                tile16(in, st, b0, mix, out, 16, false, nr);
            } else {
                tile16(in, st, b0, mix, out, bn, a0 < rowagain, nr);
            }
        }
    }
}

#if defined(PAGECRYPT_AVX2)
// Two 16 x 16 tiles side by side in 256-bit registers: each register holds a
// row of both, and the exchanges of halves work within each 16 bytes, so the
// left tile is transposed in the low halves and the right one in the high
// halves. Otherwise as tile16, with up to 32 columns.
inline __attribute__((always_inline, target("avx2"))) void tile32(const std::uint8_t* in,
                                                                  const std::uint8_t* st, int b0,
                                                                  mixing mix, std::uint8_t* out,
                                                                  int bn, bool again, int nr) {
    PAGE_LOADS(__m256i, _mm256_loadu_si256);
    if (mix == mixing::mixsrc) {
        PAGE_MIXROWS(_mm256_xor_si256);
    }
    PAGE_TILE(_mm256);
    if (mix == mixing::mixdst) {
        PAGE_MIXCOLUMNS(_mm256_xor_si256);
    }
#define PAGE_PUT(b, q)                                                                             \
    do {                                                                                           \
        if ((b) < bn) {                                                                            \
            putcells(out + (b)*tilestride, again, nr, _mm256_castsi256_si128(r##q));               \
        }                                                                                          \
        if ((b) + 16 < bn) {                                                                       \
            putcells(out + ((b) + 16) * tilestride, again, nr, _mm256_extracti128_si256(r##q, 1)); \
        }                                                                                          \
    } while (0)
    PAGE_STORES(PAGE_PUT);
#undef PAGE_PUT
}

// The transpose two tiles at a time, in 256-bit registers; a last column of
// tiles on its own goes through tile16.
__attribute__((target("avx2"))) void transpose32(const std::uint8_t* src,
                                                 const std::uint8_t (*from)[tilerows], int nr,
                                                 int nc, std::uint8_t* dst, mixing mix) {
    for (int b0 = 0; b0 < nc; b0 += 32) {
        const int bn = nc - b0 < 32 ? nc - b0 : 32;
        for (int a0 = (nr - 1) & ~15; a0 >= 0; a0 -= 16) {
            const std::uint8_t* in = src + a0 * tilestride;
            const std::uint8_t* st = from != nullptr ? from[b0 / 16] + a0 : nullptr;
            std::uint8_t* out = dst + b0 * tilestride + a0;
            if (bn == 32 && a0 >= rowagain) {
                tile32(in, st, b0, mix, out, 32, false, nr);
            } else if (bn > 16) {
                tile32(in, st, b0, mix, out, bn, a0 < rowagain, nr);
            } else {
                tile16(in, st, b0, mix, out, bn, a0 < rowagain, nr);
            }
        }
    }
}
#endif
#endif

// Transposes the nr x nc matrix whose row a is the row at src + a * tilestride
// rotated left as the table from says (cell b at (from[0][a] + b) mod nc; a
// null table means no rotation) into dst: its column b becomes the row at dst
// + b * tilestride, cells 0 .. nr - 1, followed by its first rowagain cells
// again (as many of them as the row has), so that the next transpose can read
// it rotated. src must hold its rows that way too where from is not null. The
// mix is done on the way, as mix says.
//
// Tiles that overhang the matrix read only padding and cells they do not
// use, and write cells from nr on that the row's copy of its first cells then
// overwrites: the tiles of a row are written back to front.
void transpose(const cipherplan* plan, const std::uint8_t* src,
               const std::uint8_t (*from)[tilerows], int nr, int nc, std::uint8_t* dst,
               mixing mix) {
#if defined(PAGECRYPT_SIMD)
#if defined(PAGECRYPT_AVX2)
    if (plan->avx2 != 0) {
        transpose32(src, from, nr, nc, dst, mix);
        return;
    }
#endif
    (void)plan;
    transpose16(src, from, nr, nc, dst, mix);
#else
    (void)plan;
    auto cell = [&](int a, int b) {
        return src[a * tilestride + (from != nullptr ? (from[0][a] + b) % nc : b)];
    };
    for (int b = 0; b < nc; b++) {
        std::uint8_t* out = dst + b * tilestride;
        for (int a = 0; a < nr; a++) {
            std::uint8_t c = cell(a, b);
            if (mix == mixing::mixsrc && (a & 1) != 0) {
                c ^= cell(a - 1, b);
            }
            out[a] = c;
        }
    }
    if (mix == mixing::mixdst) {
        mixrows(dst, nc, nr);
    }
    const int again = nr < rowagain ? nr : rowagain;
    for (int b = 0; b < nc; b++) {
        std::memcpy(dst + b * tilestride + nr, dst + b * tilestride,
                    static_cast<std::size_t>(again));
    }
#endif
}

// out[p] = from[at[p]] for p below n: eight cells are gathered into one word
// and stored at once, which keeps the store queue short.
void gather(std::uint8_t* out, const std::uint8_t* from, const std::uint16_t* at, int n) {
    int p = 0;
    for (; p + 8 <= n; p += 8) {
        std::uint64_t w = 0;
        for (int q = 0; q < 8; q++) {
            w |= static_cast<std::uint64_t>(from[at[p + q]]) << (8 * q);
        }
        std::memcpy(out + p, &w, sizeof w);
    }
    for (; p < n; p++) {
        out[p] = from[at[p]];
    }
}

// out[p] = a[p] ^ b[p] for p below n.
void xorcopy(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, int n) {
    int p = 0;
#if defined(PAGECRYPT_SIMD)
    for (; p + 16 <= n; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + p));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), _mm_xor_si128(x, y));
    }
#endif
    for (; p < n; p++) {
        out[p] = a[p] ^ b[p];
    }
}

// The ten mixing rounds forward, from the line-major matrix (each line with
// its first cells again) to the row-major matrix after the last mix.
void forwardmixing(const cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int k = 0; k < mixrounds; k++) {
        transpose(plan, lines, plan->rot, wide, high, rows, mixing::mixdst);
        if (k < mixrounds - 1) {
            transpose(plan, rows, plan->shift, high, wide, lines, mixing::none);
        }
    }
}

// The ten mixing rounds in reverse, from the row-major matrix before the first
// mix to the line-major matrix, with line i still to be read rotated left by
// unrot[i]: each rotation of the reverse steps is left to the read that follows.
void reversemixing(const cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int k = rounds - mixrounds; k < rounds; k++) {
        const auto* unshift = k == rounds - mixrounds ? nullptr : plan->unshift;
        transpose(plan, rows, unshift, high, wide, lines, mixing::mixsrc);
        if (k < rounds - 1) {
            transpose(plan, lines, plan->unrot, wide, high, rows, mixing::none);
        }
    }
}

} // namespace

void initwork(cipherwork* work) {
    wipe(work, sizeof *work);
}

void fastshuffle(const cipherplan* plan, cipherwork* work, line* page) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    const auto again = static_cast<std::size_t>(high < rowagain ? high : rowagain);
    for (int i = 0; i < wide; i++) {
        std::memcpy(lines + i * tilestride, page[i], static_cast<std::size_t>(high));
        std::memcpy(lines + i * tilestride + high, page[i], again);
    }
    forwardmixing(plan, work);
    const std::uint16_t* from = plan->fwd;
    for (int i = 0; i < wide; i++) {
        gather(page[i], rows, from, high);
        from += high;
    }
}

void fastunshuffle(const cipherplan* plan, cipherwork* work, line* page) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    const std::uint8_t* cells = &page[0][0];
    const std::uint16_t* from = plan->back;
    for (int j = 0; j < high; j++) {
        gather(rows + j * tilestride, cells, from, wide);
        from += wide;
    }
    reversemixing(plan, work);
    for (int i = 0; i < wide; i++) {
        // Line i rotated left by unrot[i], in two pieces.
        const int r = plan->unrot[0][i];
        std::memcpy(page[i], lines + i * tilestride + r, static_cast<std::size_t>(high - r));
        std::memcpy(page[i] + high - r, lines + i * tilestride, static_cast<std::size_t>(r));
    }
}

void fastencrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    const int wide = plan->wide;
    const int high = plan->high;
    // Masked rows into the row-major matrix, then turned into lines.
    for (int j = 0; j < high; j++) {
        std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * wide;
        xorcopy(workrows(work) + j * tilestride, in + row, plan->mask + row, wide);
    }
    transpose(plan, workrows(work), nullptr, high, wide, worklines(work), mixing::none);
    forwardmixing(plan, work);
    gather(out, workrows(work), plan->fwdrows, wide * high);
}

void fastdecrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    const int wide = plan->wide;
    const int high = plan->high;
    const std::uint16_t* from = plan->backrows;
    for (int j = 0; j < high; j++) {
        gather(workrows(work) + j * tilestride, in, from, wide);
        from += wide;
    }
    reversemixing(plan, work);
    // Lines, read rotated as they still must be, back into rows, then unmasked
    // on the way out.
    transpose(plan, worklines(work), plan->unrot, wide, high, workrows(work), mixing::none);
    for (int j = 0; j < high; j++) {
        std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * wide;
        xorcopy(out + row, workrows(work) + j * tilestride, plan->mask + row, wide);
    }
}
