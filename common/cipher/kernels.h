// The kernels of the fast rounds and of the display, internal to the cipher
// area: the byte-matrix transposes, the masked row copies and the cells of a
// display row, one set per register width, each in a file of its own
// (transpose_portable.cpp, transpose_sse2.cpp, transpose_avx2.cpp), and the
// table of them that the process runs, chosen once (kernels.cpp). The drivers
// in fastshuffle.cpp and the display in display.cpp call them only through
// that table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/display.h"
#include "cipher/fastshuffle.h"

// How a transpose treats the mix, the XOR of each odd row with the even row
// before it: not at all, on the rows of src as they are read, or on the rows
// of dst before they are written (src itself is never changed).
enum class mixing { none, mixsrc, mixdst };

// Where a transpose reads the rows of its source from, one of the rotation
// tables of a cipherplan: row a of column of tiles t from cell [t][a].
using rowstarts = const std::uint8_t (*)[tilerows];

// Transposes the nr x nc matrix whose row a is the row at src + a * tilestride
// rotated left as the table from says (cell b at (from[0][a] + b) mod nc; a
// null table means no rotation) into dst: its column b becomes the row at dst
// + b * tilestride, cells 0 .. nr - 1, followed by its first rowagain cells
// again (as many of them as the row has), so that the next transpose can read
// it rotated. src must hold its rows that way too where from is not null. The
// mix is done on the way, as mix says. nr and nc are at most maxlength.
//
// A kernel may read any cell of the first tilerows rows of src, and write any
// cell of the first tilerows rows of dst, but what it reads beyond the matrix
// never reaches a cell of the result. The kernels in registers work in whole
// tiles: tiles that overhang the matrix read only padding and cells they do not
// use, and write cells from nr on that the row's copy of its first cells then
// overwrites, for the tiles of a column are taken from the last to the first.
using transposefn = void (*)(const std::uint8_t* src, rowstarts from, int nr, int nc,
                             std::uint8_t* dst, mixing mix);

// For j below high: the wide cells of row j at out + j * outstride become those
// at a + j * astride XORed with those at mask + j * wide.
using xorrowsfn = void (*)(std::uint8_t* out, std::ptrdiff_t outstride, const std::uint8_t* a,
                           std::ptrdiff_t astride, const std::uint8_t* mask, int wide, int high);

// For j below high: the wide cells of row j at cells + j * wide, each as the
// display shows it (showcell), become those at out + j * outstride. Nothing
// else of out is written, and out does not overlap cells.
using showcellsfn = void (*)(unsigned char* out, std::ptrdiff_t outstride,
                             const std::uint8_t* cells, int wide, int high);

// One set of kernels. Every set gives the same results, byte for byte.
struct kerneltable {
    const char* name;      // the register width: "avx2", "sse2" or "portable"
    bool (*runs)();        // whether the processor running the process can run them
    transposefn transpose; // as transposefn
    xorrowsfn xorrows;     // as xorrowsfn
    showcellsfn showcells; // as showcellsfn
};

// The sets, each defined in the kernel file of its register width. A build has
// either the first two (x86-64) or the portable one (PAGECRYPT_PORTABLE).
extern const kerneltable avx2kernels;     // 256-bit, two tiles side by side
extern const kerneltable sse2kernels;     // 128-bit, one tile at a time
extern const kerneltable portablekernels; // plain C++, one cell at a time

// The SSE2 masked row copies and display cells, as xorrowsfn and showcellsfn;
// the AVX2 kernels use them too.
void sse2xorrows(std::uint8_t* out, std::ptrdiff_t outstride, const std::uint8_t* a,
                 std::ptrdiff_t astride, const std::uint8_t* mask, int wide, int high);
void sse2showcells(unsigned char* out, std::ptrdiff_t outstride, const std::uint8_t* cells,
                   int wide, int high);

// The set of kernels the process runs: the first of fastkernels, or the one
// that usekernel chose (fastshuffle.h).
const kerneltable& kernels();
