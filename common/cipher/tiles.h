// The shapes that the fast rounds and their kernels share: the tiles that the
// transposes work on, the working matrices padded to whole tiles, and the rows
// of a route's tables that the row permutes read.
#pragma once

#include <cstddef>

#include "cipher/format.h"

// The transposes work on square tiles of tileside x tileside cells: a 128-bit
// register holds a row of one tile, a 256-bit register a row of two tiles side
// by side, which is the widest load.
inline constexpr int tileside = 16;
inline constexpr int widestload = 2 * tileside;

// The longest row of either working matrix: a line has up to maxhigh cells, a
// row up to maxwide.
inline constexpr int maxlength = maxwide > maxhigh ? maxwide : maxhigh;

// The number of tiles side by side that cover a row of that many cells.
inline constexpr int wholetiles(int cells) {
    return (cells + tileside - 1) / tileside;
}

// A working matrix padded to whole tiles: tilecols columns of tiles (7) cover
// the longest row, and as many rows of tiles (112 rows) its longest column, for
// a matrix's columns are the rows of the other one.
inline constexpr int tilecols = wholetiles(maxlength);
inline constexpr int tilerows = tilecols * tileside;

// The cells at the start of each row of a matrix that are kept again behind
// the row: a load of up to widestload cells from any cell of the row then reads
// the row rotated, wrapping around its end.
inline constexpr int wrapcells = widestload;

// The size of a line of the processor's caches, to which the rows of a
// working matrix are aligned.
inline constexpr int workline = 64;

// The distance between the rows of a working matrix (192): a row of up to
// maxlength cells and its first wrapcells cells again, rounded up to whole
// cache lines, so that every row starts at one and a store of 64 cells at
// cell 0 or 64 of a row lies within one line. The widest load from a row's
// last cell ends within the copy, and the cells that tiles overhanging the
// matrix write (up to tilerows) lie within the row.
inline constexpr std::ptrdiff_t tilestride =
    std::ptrdiff_t{(maxlength + wrapcells + workline - 1) / workline} * workline;
static_assert(maxlength - 1 + widestload <= maxlength + wrapcells);
static_assert(tilerows <= tilestride && tilestride % tileside == 0);
inline constexpr std::ptrdiff_t worksize = tilerows * tilestride;

// The length of a row of a route's tables (cipherroute, fastshuffle.h): for
// each place of a row of up to maxlength cells, the place it comes from.
inline constexpr int routerow = 128;

// The mixing rounds in one pass, of the sets that have them, all but the
// last one (whose row step the rounds that do not mix take). A mixing round
// moves cell j of line i to line (i - s_j) mod wide, s_j = (j mod (wide -
// 1)) + 1, after the line step has rotated each line and the mix has XORed
// each odd cell of a line with the even one before it. Since s_j is j + 1 +
// (j div (wide - 1)) mod wide, the line a cell goes to falls by one from one
// cell to the next, and by two past each multiple of wide - 1: the round is a
// skew of the lines, done on registers of four pieces of 16 cells (a group
// of 64 cells of a line of the result), piece q from the line whose cells j0
// = 64 g + 16 q go to that line, a register a step and a line of the result
// a step, and each cell k of a piece taken from the register k steps back
// (k + 1 past a multiple of wide - 1 within the piece: there is at most one
// where wide - 1 is 14 or more, the pieces starting at multiples of 16, on
// pages of skewlines lines or more). Each group's pass first takes skewlead steps
// without a result, which on pages of fewer than skewrows rows cost more
// than the two transposes: those keep them. The pieces a pass reads are
// tables of the plan (cipherskew, fastshuffle.h).
inline constexpr int skewlines = 15;
inline constexpr int skewrows = 32;
inline constexpr int skewlead = 16;
inline constexpr int skewunroll = 8; // the steps of a pass are a multiple of this
// The steps of a group's pass on a page of wide lines: wide + skewlead,
// rounded up to skewunroll.
constexpr int skewstepsof(int wide) {
    return (wide + skewlead + skewunroll - 1) / skewunroll * skewunroll;
}
inline constexpr int skewsteps = skewstepsof(maxwide);
inline constexpr int skewgroups = (maxhigh + 63) / 64;
