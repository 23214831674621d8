// The portable kernels: the transpose and the display cells in plain C++, one
// cell at a time. The only kernels of a build with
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
               mixing mix, std::uint8_t* /*spill*/) {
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

// The vector registers of the processor the build is for, which the
// compiler's and the C library's copies use: on x86-64 (where this set runs
// only in the tests of it) the sixteen of SSE2, on 64-bit ARM the 32 of SIMD,
// on 32-bit ARM with hard float the 16 double registers of VFP (the 32 where
// it has NEON).
void portableclearregisters() {
#if defined(__x86_64__)
    asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                 "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                 "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                 "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                 "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                 "pxor %%xmm15, %%xmm15" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#elif defined(__aarch64__)
    asm volatile("movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
                 "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
                 "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
                 "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\t"
                 "movi v15.16b, #0\n\tmovi v16.16b, #0\n\tmovi v17.16b, #0\n\t"
                 "movi v18.16b, #0\n\tmovi v19.16b, #0\n\tmovi v20.16b, #0\n\t"
                 "movi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
                 "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\t"
                 "movi v27.16b, #0\n\tmovi v28.16b, #0\n\tmovi v29.16b, #0\n\t"
                 "movi v30.16b, #0\n\tmovi v31.16b, #0" ::
                     : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11",
                       "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22",
                       "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    const unsigned zero = 0;
    asm volatile("vmov d0, %0, %0\n\tvmov d1, %0, %0\n\tvmov d2, %0, %0\n\tvmov d3, %0, %0\n\t"
                 "vmov d4, %0, %0\n\tvmov d5, %0, %0\n\tvmov d6, %0, %0\n\tvmov d7, %0, %0\n\t"
                 "vmov d8, %0, %0\n\tvmov d9, %0, %0\n\tvmov d10, %0, %0\n\t"
                 "vmov d11, %0, %0\n\tvmov d12, %0, %0\n\tvmov d13, %0, %0\n\t"
                 "vmov d14, %0, %0\n\tvmov d15, %0, %0"
                 :
                 : "r"(zero)
                 : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12",
                   "d13", "d14", "d15");
#if defined(__ARM_NEON)
    asm volatile("vmov.i8 q8, #0\n\tvmov.i8 q9, #0\n\tvmov.i8 q10, #0\n\tvmov.i8 q11, #0\n\t"
                 "vmov.i8 q12, #0\n\tvmov.i8 q13, #0\n\tvmov.i8 q14, #0\n\tvmov.i8 q15, #0" ::
                     : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
                       "d27", "d28", "d29", "d30", "d31");
#endif
#endif
}

constinit const roundshowkernels portablekernels = {
    .name = "portable",
    .runs = runs,
    .transpose = transpose,
    .showcells = showcells,
};
