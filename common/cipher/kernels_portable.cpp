// The portable kernels: the transpose, the masked row copies and the display
// cells in plain C++, one cell at a time. The only kernels of a build with
// PAGECRYPT_PORTABLE, which a processor other than x86-64 gets
// (common/cipher/CMakeLists.txt) and the portable_tests build uses to check
// this file on any processor.
#include <cstring>

#include "cipher/kernels.h"

namespace {

// The mixing pass on the row-major matrix: each odd row XORed with the row
// before it, over n cells.
void mixrows(std::uint8_t* rows, int high, int n) {
    for (int j = 1; j < high; j += 2) {
        const std::uint8_t* mix1 = rows + (j - 1) * tilestride;
        std::uint8_t* mix2 = rows + j * tilestride;
        for (int i = 0; i < n; i++) {
            mix2[i] ^= mix1[i];
        }
    }
}

void transpose(const std::uint8_t* src, rowstarts from, int nr, int nc, std::uint8_t* dst,
               mixing mix) {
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
    const int again = nr < wrapcells ? nr : wrapcells;
    for (int b = 0; b < nc; b++) {
        std::memcpy(dst + b * tilestride + nr, dst + b * tilestride,
                    static_cast<std::size_t>(again));
    }
}

void xorrows(std::uint8_t* out, std::ptrdiff_t outstride, const std::uint8_t* a,
             std::ptrdiff_t astride, const std::uint8_t* mask, int wide, int high) {
    for (int j = 0; j < high; j++) {
        std::uint8_t* o = out + j * outstride;
        const std::uint8_t* x = a + j * astride;
        const std::uint8_t* m = mask + static_cast<std::ptrdiff_t>(j) * wide;
        for (int p = 0; p < wide; p++) {
            o[p] = x[p] ^ m[p];
        }
    }
}

void showcells(unsigned char* out, std::ptrdiff_t outstride, const std::uint8_t* cells, int wide,
               int high) {
    for (int j = 0; j < high; j++) {
        unsigned char* o = out + j * outstride;
        const std::uint8_t* c = cells + static_cast<std::ptrdiff_t>(j) * wide;
        for (int p = 0; p < wide; p++) {
            o[p] = showcell(c[p]);
        }
    }
}

bool runs() {
    return true;
}

} // namespace

constinit const roundshowkernels portablekernels = {
    .name = "portable",
    .runs = runs,
    .transpose = transpose,
    .xorrows = xorrows,
    .showcells = showcells,
};
