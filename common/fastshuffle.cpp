#include "fastshuffle.h"

#include <cstring>

#include "password.h"
#include "shuffle.h"

#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
#include <emmintrin.h>
#endif

namespace {

// The tables are built by running the rounds that do not mix on pages of cell
// numbers instead of bytes: each cell then says where its byte came from.
using idpage = std::uint16_t[maxwide][maxhigh];
using idrows = std::uint16_t[maxhigh][maxwide];

// Forward line step on cell numbers: rows[j][i] = lines[i][(j + rot[i]) mod high].
void idlinestep(const idpage lines, idrows rows, const cipherplan* p) {
    for (int i = 0; i < p->wide; i++) {
        for (int j = 0; j < p->high; j++) {
            rows[j][i] = lines[i][(j + p->rot[i]) % p->high];
        }
    }
}

// Forward row step on cell numbers: lines[i][j] = rows[j][(i + shift[j]) mod wide].
void idrowstep(const idrows rows, idpage lines, const cipherplan* p) {
    for (int j = 0; j < p->high; j++) {
        for (int i = 0; i < p->wide; i++) {
            lines[i][j] = rows[j][(i + p->shift[j]) % p->wide];
        }
    }
}

// Reverse row step on cell numbers: rows[j][i] = lines[(i + wide - shift[j]) mod wide][j].
void idrowback(const idpage lines, idrows rows, const cipherplan* p) {
    for (int j = 0; j < p->high; j++) {
        for (int i = 0; i < p->wide; i++) {
            rows[j][i] = lines[(i + p->wide - p->shift[j]) % p->wide][j];
        }
    }
}

// Reverse line step on cell numbers: lines[i][(j + rot[i]) mod high] = rows[j][i].
void idlineback(const idrows rows, idpage lines, const cipherplan* p) {
    for (int i = 0; i < p->wide; i++) {
        for (int j = 0; j < p->high; j++) {
            lines[i][(j + p->rot[i]) % p->high] = rows[j][i];
        }
    }
}

#if !defined(__SSE2__) || defined(PAGECRYPT_PORTABLE)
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

#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
// Registers x and y exchange halves at the given element width.
#define PAGE_PAIR(width, x, y)                                                                     \
    do {                                                                                           \
        __m128i lo = _mm_unpacklo_##width(r##x, r##y);                                             \
        r##y = _mm_unpackhi_##width(r##x, r##y);                                                   \
        r##x = lo;                                                                                 \
    } while (0)

// Transposes the 16 x 16 tile in r0 .. r15 in place: four rounds of halves
// exchanged between registers 1, 2, 4 and 8 apart leave column b of the tile
// in register bitreverse(b).
#define PAGE_TILE()                                                                                \
    do {                                                                                           \
        PAGE_PAIR(epi8, 0, 1);                                                                     \
        PAGE_PAIR(epi8, 2, 3);                                                                     \
        PAGE_PAIR(epi8, 4, 5);                                                                     \
        PAGE_PAIR(epi8, 6, 7);                                                                     \
        PAGE_PAIR(epi8, 8, 9);                                                                     \
        PAGE_PAIR(epi8, 10, 11);                                                                   \
        PAGE_PAIR(epi8, 12, 13);                                                                   \
        PAGE_PAIR(epi8, 14, 15);                                                                   \
        PAGE_PAIR(epi16, 0, 2);                                                                    \
        PAGE_PAIR(epi16, 1, 3);                                                                    \
        PAGE_PAIR(epi16, 4, 6);                                                                    \
        PAGE_PAIR(epi16, 5, 7);                                                                    \
        PAGE_PAIR(epi16, 8, 10);                                                                   \
        PAGE_PAIR(epi16, 9, 11);                                                                   \
        PAGE_PAIR(epi16, 12, 14);                                                                  \
        PAGE_PAIR(epi16, 13, 15);                                                                  \
        PAGE_PAIR(epi32, 0, 4);                                                                    \
        PAGE_PAIR(epi32, 1, 5);                                                                    \
        PAGE_PAIR(epi32, 2, 6);                                                                    \
        PAGE_PAIR(epi32, 3, 7);                                                                    \
        PAGE_PAIR(epi32, 8, 12);                                                                   \
        PAGE_PAIR(epi32, 9, 13);                                                                   \
        PAGE_PAIR(epi32, 10, 14);                                                                  \
        PAGE_PAIR(epi32, 11, 15);                                                                  \
        PAGE_PAIR(epi64, 0, 8);                                                                    \
        PAGE_PAIR(epi64, 1, 9);                                                                    \
        PAGE_PAIR(epi64, 2, 10);                                                                   \
        PAGE_PAIR(epi64, 3, 11);                                                                   \
        PAGE_PAIR(epi64, 4, 12);                                                                   \
        PAGE_PAIR(epi64, 5, 13);                                                                   \
        PAGE_PAIR(epi64, 6, 14);                                                                   \
        PAGE_PAIR(epi64, 7, 15);                                                                   \
    } while (0)
#endif

// Transposes the nr x nc matrix whose row a starts at src + a * tilestride +
// soff[a] into dst, where its column b becomes the row at dst + b * tilestride
// + doff[b] (a null offset table means offsets of 0). Each dst row is written a
// second time dup bytes (nr or -nr) from the first: with -nr the row is whole
// from 0 whatever its offset; with nr it is whole from 0 and again from nr,
// ready to be read rotated with one load. Tiles that overhang the matrix read
// and write only padding: cells from nr on in a dst row, rows from nc on, and
// up to 112 bytes before a row, the unused tail of the row before it.
// The mixing pass (each odd row XORed with the even row before it) is done on
// the way: with mixsrc on the rows of src as they are read, with mixdst on the
// rows of dst before they are written; src itself is not changed.
enum class mixing { none, mixsrc, mixdst };

void transpose(const std::uint8_t* src, const std::uint8_t* soff, int nr, int nc, std::uint8_t* dst,
               const std::uint8_t* doff, int dup, mixing mix) {
#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
    for (int b0 = 0; b0 < nc; b0 += 16) {
        const int bn = nc - b0 < 16 ? nc - b0 : 16;
        // Back to front, and in each tile first the copy whose overhang lands
        // in the other one, so that the tile at 0 writes over what the last
        // tile overhung.
        for (int a0 = (nr - 1) & ~15; a0 >= 0; a0 -= 16) {
            const std::uint8_t* in = src + a0 * tilestride + b0;
            const std::uint8_t* so = soff != nullptr ? soff + a0 : nullptr;
#define PAGE_LOAD(a)                                                                               \
    __m128i r##a = _mm_loadu_si128(                                                                \
        reinterpret_cast<const __m128i*>(in + (a)*tilestride + (so != nullptr ? so[a] : 0)))
            PAGE_LOAD(0);
            PAGE_LOAD(1);
            PAGE_LOAD(2);
            PAGE_LOAD(3);
            PAGE_LOAD(4);
            PAGE_LOAD(5);
            PAGE_LOAD(6);
            PAGE_LOAD(7);
            PAGE_LOAD(8);
            PAGE_LOAD(9);
            PAGE_LOAD(10);
            PAGE_LOAD(11);
            PAGE_LOAD(12);
            PAGE_LOAD(13);
            PAGE_LOAD(14);
            PAGE_LOAD(15);
#undef PAGE_LOAD
            // A tile starts at an even row, so the pairs of the mix lie within it.
            if (mix == mixing::mixsrc) {
                r1 = _mm_xor_si128(r1, r0);
                r3 = _mm_xor_si128(r3, r2);
                r5 = _mm_xor_si128(r5, r4);
                r7 = _mm_xor_si128(r7, r6);
                r9 = _mm_xor_si128(r9, r8);
                r11 = _mm_xor_si128(r11, r10);
                r13 = _mm_xor_si128(r13, r12);
                r15 = _mm_xor_si128(r15, r14);
            }
            PAGE_TILE();
            // Column b is in register bitreverse(b): columns 2m and 2m + 1 are
            // in registers q and q + 8.
            if (mix == mixing::mixdst) {
                r8 = _mm_xor_si128(r8, r0);
                r12 = _mm_xor_si128(r12, r4);
                r10 = _mm_xor_si128(r10, r2);
                r14 = _mm_xor_si128(r14, r6);
                r9 = _mm_xor_si128(r9, r1);
                r13 = _mm_xor_si128(r13, r5);
                r11 = _mm_xor_si128(r11, r3);
                r15 = _mm_xor_si128(r15, r7);
            }
            std::uint8_t* out = dst + b0 * tilestride + a0;
            const std::uint8_t* dof = doff != nullptr ? doff + b0 : nullptr;
#define PAGE_STORE(b, q)                                                                           \
    do {                                                                                           \
        if ((b) < bn) {                                                                            \
            std::uint8_t* o = out + (b)*tilestride + (dof != nullptr ? dof[b] : 0);                \
            if (dup > 0) {                                                                         \
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), r##q);                             \
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + dup), r##q);                       \
            } else {                                                                               \
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + dup), r##q);                       \
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), r##q);                             \
            }                                                                                      \
        }                                                                                          \
    } while (0)
            PAGE_STORE(0, 0);
            PAGE_STORE(1, 8);
            PAGE_STORE(2, 4);
            PAGE_STORE(3, 12);
            PAGE_STORE(4, 2);
            PAGE_STORE(5, 10);
            PAGE_STORE(6, 6);
            PAGE_STORE(7, 14);
            PAGE_STORE(8, 1);
            PAGE_STORE(9, 9);
            PAGE_STORE(10, 5);
            PAGE_STORE(11, 13);
            PAGE_STORE(12, 3);
            PAGE_STORE(13, 11);
            PAGE_STORE(14, 7);
            PAGE_STORE(15, 15);
#undef PAGE_STORE
        }
    }
#else
    for (int b = 0; b < nc; b++) {
        std::uint8_t* out = dst + b * tilestride;
        int off = doff != nullptr ? doff[b] : 0;
        for (int a = 0; a < nr; a++) {
            std::uint8_t c = src[a * tilestride + (soff != nullptr ? soff[a] : 0) + b];
            if (mix == mixing::mixsrc && (a & 1) != 0) {
                c ^= src[(a - 1) * tilestride + (soff != nullptr ? soff[a - 1] : 0) + b];
            }
            int at = off + a < nr ? off + a : off + a - nr;
            out[at] = c;
            if (dup > 0) {
                out[at + nr] = c;
            }
        }
    }
    if (mix == mixing::mixdst) {
        mixrows(dst, nc, dup > 0 ? 2 * nr : nr);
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
#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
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

// The ten mixing rounds forward, from the doubled line-major matrix to the
// row-major matrix after the last mix.
void forwardmixing(const cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int k = 0; k < mixrounds; k++) {
        transpose(lines, plan->rot, wide, high, rows, nullptr, wide, mixing::mixdst);
        if (k < mixrounds - 1) {
            transpose(rows, plan->shift, high, wide, lines, nullptr, high, mixing::none);
        }
    }
}

// The ten mixing rounds in reverse, from the row-major matrix before the first
// mix to the line-major matrix, each line starting at 0.
void reversemixing(const cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int k = rounds - mixrounds; k < rounds; k++) {
        transpose(rows, nullptr, high, wide, lines, plan->rot, -high, mixing::mixsrc);
        if (k < rounds - 1) {
            transpose(lines, nullptr, wide, high, rows, plan->shift, -wide, mixing::none);
        }
    }
}

} // namespace

void makeplan(cipherplan* plan, const std::uint8_t* code, std::int16_t wide, std::int16_t high) {
    std::memset(plan, 0, sizeof *plan);
    plan->wide = wide;
    plan->high = high;
    for (int i = 0; i < wide; i++) {
        plan->rot[i] = static_cast<std::uint8_t>(code[i] % high);
    }
    for (int j = 0; j < high; j++) {
        plan->shift[j] = static_cast<std::uint8_t>(j % (wide - 1) + 1);
    }
    idpage lines;
    idrows rows;

    // Forward: after the mix of the last mixing round, the cell in row j at
    // line i stands at offset j * tilestride + i of the row-major matrix; the
    // row step of that round and the ten rounds without mixing follow.
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            rows[j][i] = static_cast<std::uint16_t>(j * tilestride + i);
        }
    }
    idrowstep(rows, lines, plan);
    for (int k = mixrounds; k < rounds; k++) {
        idlinestep(lines, rows, plan);
        idrowstep(rows, lines, plan);
    }
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            plan->fwd[i * high + j] = lines[i][j];
        }
    }

    // Reverse: the first ten reverse rounds do not mix; with the row step of
    // the eleventh they take page cell i * maxhigh + j to the row-major matrix.
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            lines[i][j] = static_cast<std::uint16_t>(i * maxhigh + j);
        }
    }
    for (int k = 0; k < rounds - mixrounds; k++) {
        idrowback(lines, rows, plan);
        idlineback(rows, lines, plan);
    }
    idrowback(lines, rows, plan);
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            plan->back[j * wide + i] = rows[j][i];
        }
    }
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            plan->fwdrows[j * wide + i] = plan->fwd[i * high + j];
            int at = plan->back[j * wide + i];
            plan->backrows[j * wide + i] =
                static_cast<std::uint16_t>((at % maxhigh) * wide + at / maxhigh);
        }
    }
    std::int16_t k = pat_seed;
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            k = static_cast<std::int16_t>((k + pat_step) % pat_mod);
            plan->mask[j * wide + i] = static_cast<std::uint8_t>(k & 0xFF);
        }
    }
    wipe(lines, sizeof lines);
    wipe(rows, sizeof rows);
}

void wipeplan(cipherplan* plan) {
    wipe(plan, sizeof *plan);
}

void initwork(cipherwork* work) {
    wipe(work, sizeof *work);
}

void fastshuffle(const cipherplan* plan, cipherwork* work, line* page) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int i = 0; i < wide; i++) {
        std::memcpy(lines + i * tilestride, page[i], static_cast<std::size_t>(high));
        std::memcpy(lines + i * tilestride + high, page[i], static_cast<std::size_t>(high));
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
        std::memcpy(page[i], lines + i * tilestride, static_cast<std::size_t>(high));
    }
}

void fastencrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    const int wide = plan->wide;
    const int high = plan->high;
    // Masked rows into the row-major matrix, then turned into doubled lines.
    for (int j = 0; j < high; j++) {
        std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * wide;
        xorcopy(workrows(work) + j * tilestride, in + row, plan->mask + row, wide);
    }
    transpose(workrows(work), nullptr, high, wide, worklines(work), nullptr, high, mixing::none);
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
    // Lines back into rows, then unmasked on the way out.
    transpose(worklines(work), nullptr, wide, high, workrows(work), nullptr, -wide, mixing::none);
    for (int j = 0; j < high; j++) {
        std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * wide;
        xorcopy(out + row, workrows(work) + j * tilestride, plan->mask + row, wide);
    }
}
