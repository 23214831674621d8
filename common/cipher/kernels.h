// The kernels of the fast rounds and of the display, internal to the cipher
// area: the byte-matrix transposes, the mixing rounds in one pass, the row
// permutes of routed plans and the cells of a display row, one set per
// register width, each in a file of its own (kernels_portable.cpp,
// kernels_sse2.cpp, kernels_avx2.cpp, kernels_avx512.cpp), and the table of
// the rounds' and the display's kernels that the process runs, chosen once
// (kernels.cpp). The drivers in fastshuffle.cpp and the display in display.cpp
// call them only through that table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/showcell.h"
#include "cipher/tiles.h"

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
// + b * tilestride, cells 0 .. nr - 1, followed by its first wrapcells cells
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
//
// spill is the room of a work area (workspill) for what a kernel cannot keep
// in its registers: rows and partial results of the matrices, which must not
// be left on the thread's stack.
using transposefn = void (*)(const std::uint8_t* src, rowstarts from, int nr, int nc,
                             std::uint8_t* dst, mixing mix, std::uint8_t* spill);

// For j below high: the wide cells of row j at cells + j * wide, each as the
// display shows it (showcell), become those at out + j * outstride. Nothing
// else of out is written, and out does not overlap cells.
using showcellsfn = void (*)(unsigned char* out, std::ptrdiff_t outstride,
                             const std::uint8_t* cells, int wide, int high);

// The first transpose of a block: the nr x nc cells at in, in row order (row
// a at in + a * nc), transposed into dst as transposefn does without rotation
// or mix. Not a byte of in beyond the nr * nc cells is read, so that a block
// may end where memory ends.
using fromblockfn = void (*)(const std::uint8_t* in, int nr, int nc, std::uint8_t* dst,
                             std::uint8_t* spill);

// The last transpose of a block: as transposefn without mix, but column b of
// the result becomes the nr cells at out + b * nr, the block in row order. Not
// a byte of out beyond its nr * nc cells is written.
using toblockfn = void (*)(const std::uint8_t* src, rowstarts from, int nr, int nc,
                           std::uint8_t* out, std::uint8_t* spill);

// For each row r below n: the row of srclen cells at src + r * srcstride,
// permuted by the routerow bytes at idx + r * routerow (cell p of the result
// is cell idx[p] of the row, idx[p] below srclen for p below len), and XORed
// with the len bytes at with + r * len where with is not null, becomes the
// first len cells of the row at dst + r * dststride. Nothing beyond srclen
// cells of a src row is read, nor beyond len bytes of a row of with, and
// nothing beyond len cells of a dst row is written; src and dst do not
// overlap.
using permuterowsfn = void (*)(const std::uint8_t* src, std::ptrdiff_t srcstride, int srclen,
                               const std::uint8_t* idx, int n, int len, const std::uint8_t* with,
                               std::uint8_t* dst, std::ptrdiff_t dststride);

// A mixing round in one pass, as cipherskew has it: the nr lines of nc cells
// at src (line l at src + l * tilestride, with its first cells again behind
// it), read in the pieces that pieces says for each group of 64 cells and
// each of its steps, become the lines at dst, each followed by its first
// wrapcells cells again (as many as it has). Forward (back false): the line
// step's rotations, which the reads take, the mix, and the row step, cell j
// of line i from cell j of line (i + s_j) mod nr. Back: the row step back,
// cell j of line i from cell j of line (i - s_j) mod nr, and the mix; the
// line step back is left to the next read. wrap and steps are those of the
// plan's cipherskew; nr is at least skewlines.
using roundfn = void (*)(const std::uint8_t* src, const std::uint16_t (*pieces)[skewsteps][4],
                         const std::uint64_t* wrap, int steps, int nr, int nc, bool back,
                         std::uint8_t* dst);

// One set of the rounds' and the display's kernels. Every set gives the same
// results, byte for byte. The sets without a first transpose of their own
// copy the block's rows into a working matrix and then transpose them, those
// without a last one transpose into a working matrix and copy its rows into
// the block; the sets without row permutes build no routes and gather the
// rounds that do not mix; the sets without rounds in one pass run each
// mixing round as two transposes (so do the others on pages of fewer than
// skewlines lines).
struct roundshowkernels {
    const char* name;                // the register width: "avx512", "avx2", "sse2" or "portable"
    bool (*runs)();                  // whether the processor running the process can run them
    transposefn transpose;           // as transposefn
    showcellsfn showcells;           // as showcellsfn
    fromblockfn fromblock = nullptr; // as fromblockfn, or null
    permuterowsfn permuterows = nullptr; // as permuterowsfn, or null
    toblockfn toblock = nullptr;         // as toblockfn, or null
    roundfn round = nullptr;             // as roundfn, or null
};

// The sets, each defined in the kernel file of its register width. A build has
// either the first three (x86-64) or the portable one (PAGECRYPT_PORTABLE).
extern const roundshowkernels avx512kernels;   // 512-bit, four tiles side by side, byte permutes
extern const roundshowkernels avx2kernels;     // 256-bit, two tiles side by side
extern const roundshowkernels sse2kernels;     // 128-bit, one tile at a time
extern const roundshowkernels portablekernels; // plain C++, one cell at a time

// The SSE2 display cells, as showcellsfn; the AVX2 kernels use them too.
void sse2showcells(unsigned char* out, std::ptrdiff_t outstride, const std::uint8_t* cells,
                   int wide, int high);

// Clears the vector registers of this processor, in which the kernels, and
// the C library's copies between them, leave cells of a block: whatever runs
// after a block transform may save every vector register on the thread's
// stack, where the cells would outlive the transform (the dynamic linker does
// so when it binds a function of a library at its first call). The C library
// uses the widest registers the processor has, whatever set is in use, so
// this clears those (kernels.cpp chooses one of the file's own below).
void clearregisters();

// The clearing of the registers of each register width: the 32 of AVX-512
// whole, the sixteen of AVX whole, the sixteen of SSE2; in a build with
// PAGECRYPT_PORTABLE, those of the processor it is for.
void avx512clearregisters();
void avxclearregisters();
void sse2clearregisters();
void portableclearregisters();

// The set of kernels the process runs: the first of the sets it can run, or the one
// that usekernel chose (fastshuffle.h).
const roundshowkernels& kernels();

// The number of that set among those it can run, which a plan records.
int kernelinuse();

// Set n of those it can run (n below kernelsetcount()).
const roundshowkernels& kernelset(int n);
