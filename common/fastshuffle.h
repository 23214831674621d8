// The keyed rounds of shuffle and unshuffle, fast: the rotations are taken from
// a plan built once per run from the key line and the geometry, the line and
// row steps of the mixing rounds become byte-matrix transposes with the
// rotations folded into their offsets, and the rounds that do not mix become a
// single table gather. The results equal shuffle_rounds and unshuffle cell for
// cell, and cells outside the geometry are left as they are.
#pragma once

#include <cstdint>

#include "format.h"
#include "page.h"

// Side of a padded working matrix: the geometry limits rounded up to whole
// 16 x 16 tiles, and a line stride that holds a doubled line plus a tile.
inline constexpr int tilerows = 112;
inline constexpr int tilestride = 224;
inline constexpr int worksize = tilerows * tilestride;

// Everything the fast rounds need that depends only on the key line and the
// geometry. It is derived from the key, so it is secret: wipeplan clears it.
struct cipherplan {
    int wide;
    int high;
    std::uint8_t rot[tilerows];   // line step rotation of line i: code[i] mod high
    std::uint8_t shift[tilerows]; // row step rotation of row j: (j mod (wide - 1)) + 1
    std::uint16_t fwd[pagesize];  // forward: cell i*high+j of the page from this work offset
    std::uint16_t back[pagesize]; // reverse: work cell j*wide+i from this page offset
};

// The scratch matrices of one thread running the fast rounds. Their padding is
// read but never reaches a result; initwork clears it once so that it is defined.
struct cipherwork {
    alignas(16) std::uint8_t lines[worksize]; // line-major: line i at i * tilestride
    alignas(16) std::uint8_t rows[worksize];  // row-major: row j at j * tilestride
};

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
