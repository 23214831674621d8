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

// Transposes the nr x nc matrix whose row a starts at src + a * tilestride +
// soff[a] into dst, where its column b becomes the row at dst + b * tilestride
// + doff[b] (a null offset table means offsets of 0). With dbl, each dst row is
// written a second time right behind itself, so that the next step can read it
// rotated by any amount with one load. Tiles that overhang the matrix read and
// write padding only: behind a dst row's nr cells, or in rows from nc on.
void transpose(const std::uint8_t* src, const std::uint8_t* soff, int nr, int nc, std::uint8_t* dst,
               const std::uint8_t* doff, bool dbl) {
#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
    for (int b0 = 0; b0 < nc; b0 += 16) {
        int bn = nc - b0 < 16 ? nc - b0 : 16;
        // Back to front: when doubling, the first copy of a later tile overhangs
        // into the second copy, which the tile at 0 then writes over.
        for (int a0 = (nr - 1) & ~15; a0 >= 0; a0 -= 16) {
            __m128i r[16];
            for (int a = 0; a < 16; a++) {
                int off = soff != nullptr ? soff[a0 + a] : 0;
                r[a] = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(src + (a0 + a) * tilestride + off + b0));
            }
            // Four rounds of interleaving the halves transpose a 16 x 16 tile.
            for (int round = 0; round < 4; round++) {
                __m128i t[16];
                for (int k = 0; k < 8; k++) {
                    t[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
                    t[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
                }
                for (int k = 0; k < 16; k++) {
                    r[k] = t[k];
                }
            }
            for (int b = 0; b < bn; b++) {
                int off = doff != nullptr ? doff[b0 + b] : 0;
                std::uint8_t* out = dst + (b0 + b) * tilestride + off + a0;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r[b]);
                if (dbl) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + nr), r[b]);
                }
            }
        }
    }
#else
    for (int b = 0; b < nc; b++) {
        std::uint8_t* out = dst + b * tilestride + (doff != nullptr ? doff[b] : 0);
        for (int a = 0; a < nr; a++) {
            std::uint8_t c = src[a * tilestride + (soff != nullptr ? soff[a] : 0) + b];
            out[a] = c;
            if (dbl) {
                out[a + nr] = c;
            }
        }
    }
#endif
}

// After a transpose with dst offsets, row r holds its n cells from doff[r] on;
// moves the part that ran past n back to the start, so that each row starts at 0.
void fold(std::uint8_t* m, const std::uint8_t* doff, int rows, int n) {
    for (int r = 0; r < rows; r++) {
        std::uint8_t* row = m + r * tilestride;
        std::memcpy(row, row + n, doff[r]);
    }
}

// The mixing pass on the row-major matrix: each odd row XORed with the row
// before it, over n cells (rounded up to whole 16-byte groups of padding).
void mixrows(std::uint8_t* rows, int high, int n) {
    for (int j = 1; j < high; j += 2) {
        const std::uint8_t* mix1 = rows + (j - 1) * tilestride;
        std::uint8_t* mix2 = rows + j * tilestride;
#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
        for (int i = 0; i < n; i += 16) {
            __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(mix1 + i));
            __m128i b = _mm_load_si128(reinterpret_cast<__m128i*>(mix2 + i));
            _mm_store_si128(reinterpret_cast<__m128i*>(mix2 + i), _mm_xor_si128(a, b));
        }
#else
        for (int i = 0; i < n; i++) {
            mix2[i] ^= mix1[i];
        }
#endif
    }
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
    std::uint8_t* lines = work->lines;
    std::uint8_t* rows = work->rows;
    for (int i = 0; i < wide; i++) {
        std::memcpy(lines + i * tilestride, page[i], static_cast<std::size_t>(high));
        std::memcpy(lines + i * tilestride + high, page[i], static_cast<std::size_t>(high));
    }
    for (int k = 0; k < mixrounds; k++) {
        transpose(lines, plan->rot, wide, high, rows, nullptr, true);
        mixrows(rows, high, 2 * wide);
        if (k < mixrounds - 1) {
            transpose(rows, plan->shift, high, wide, lines, nullptr, true);
        }
    }
    const std::uint16_t* from = plan->fwd;
    for (int i = 0; i < wide; i++) {
        gather(page[i], rows, from, high);
        from += high;
    }
}

void fastunshuffle(const cipherplan* plan, cipherwork* work, line* page) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = work->lines;
    std::uint8_t* rows = work->rows;
    const std::uint8_t* cells = &page[0][0];
    const std::uint16_t* from = plan->back;
    for (int j = 0; j < high; j++) {
        gather(rows + j * tilestride, cells, from, wide);
        from += wide;
    }
    for (int k = rounds - mixrounds; k < rounds; k++) {
        mixrows(rows, high, wide);
        transpose(rows, nullptr, high, wide, lines, plan->rot, false);
        fold(lines, plan->rot, wide, high);
        if (k < rounds - 1) {
            transpose(lines, nullptr, wide, high, rows, plan->shift, false);
            fold(rows, plan->shift, high, wide);
        }
    }
    for (int i = 0; i < wide; i++) {
        std::memcpy(page[i], lines + i * tilestride, static_cast<std::size_t>(high));
    }
}
