// The keyed rounds of shuffle and unshuffle, fast: the rotations are taken from
// a plan built once per run from the key line and the geometry, the line and
// row steps of the mixing rounds become byte-matrix transposes that apply the
// rotations as they read the rows, and the rounds that do not mix become a
// single table gather. The results equal shuffle_rounds and unshuffle cell for
// cell, and cells outside the geometry are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/format.h"
#include "cipher/page.h"

// Side of a padded working matrix: the geometry limits rounded up to whole
// 16 x 16 tiles, and a line stride that holds a line of up to 100 cells, its
// first 32 cells again and the end of the widest load from its last cell.
inline constexpr int tilerows = 112;
inline constexpr int tilecols = tilerows / 16;
inline constexpr std::ptrdiff_t tilestride = 144;
inline constexpr std::ptrdiff_t worksize = tilerows * tilestride;

// Everything the fast rounds need that depends only on the key line and the
// geometry. It is derived from the key, so it is secret: wipeplan clears it.
struct cipherplan {
    int wide;
    int high;
    int avx2; // nonzero: the transposes take two tiles at a time in 256-bit registers
    // The rotations of the steps, each as where the transposes read each row
    // from for each column of tiles: [t][a] is (rotation of row a + 16 t) mod
    // the row's length, so [0] holds the rotations themselves.
    std::uint8_t rot[tilecols][tilerows];     // line step, line i: code[i] mod high
    std::uint8_t unrot[tilecols][tilerows];   // its inverse: (high - rot) mod high
    std::uint8_t shift[tilecols][tilerows];   // row step, row j: (j mod (wide - 1)) + 1
    std::uint8_t unshift[tilecols][tilerows]; // its inverse: wide - shift
    std::uint16_t fwd[pagesize];      // forward: cell i*high+j of the page from this work offset
    std::uint16_t back[pagesize];     // reverse: work cell j*wide+i from this page offset
    std::uint16_t fwdrows[pagesize];  // forward: row-order result cell from this work offset
    std::uint16_t backrows[pagesize]; // reverse: work cell j*wide+i from this row-order cell
    std::uint8_t mask[pagesize];      // the pattern mask of the geometry, in row order
};

// The scratch matrices of one thread running the fast rounds: the line-major
// matrix (line i at i * tilestride) and the row-major one (row j at j *
// tilestride). Their padding is read but never reaches a result; initwork
// clears it once so that it is defined.
struct cipherwork {
    alignas(32) std::uint8_t space[2 * worksize];
};

// The two matrices of a work area.
inline std::uint8_t* worklines(cipherwork* work) {
    return work->space;
}
inline std::uint8_t* workrows(cipherwork* work) {
    return work->space + worksize;
}

// Builds the plan for a key line (only code[0..wide-1] matter) and a geometry
// within the limits of format.h.
void makeplan(cipherplan* plan, const std::uint8_t* code, std::int16_t wide, std::int16_t high);

// Clears a plan, so that nothing derived from the key outlives its use.
void wipeplan(cipherplan* plan);

// Clears a work area before its first use, and after its last.
void initwork(cipherwork* work);

// The 20 forward rounds, as shuffle_rounds, on the cells in use of page.
void fastshuffle(const cipherplan* plan, cipherwork* work, line* page);

// The 20 reverse rounds, as unshuffle, on the cells in use of page.
void fastunshuffle(const cipherplan* plan, cipherwork* work, line* page);

// A whole block without a page: the wide x high cells of in, in row order, go
// through the pattern mask and the 20 forward rounds into out, in row order, as
// putrows, unpat, shuffle_rounds and getrows would. in and out may be the same.
void fastencrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out);

// The inverse of fastencrypt, as putrows, unshuffle, unpat and getrows would.
void fastdecrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out);
