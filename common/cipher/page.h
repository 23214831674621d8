// The page: the grid of bytes that both programs encrypt and decrypt, the
// pattern mask on it, and the way bytes enter and leave it in row order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/format.h"

// One line of the page, or the key line: 100 unsigned bytes.
using line = std::uint8_t[maxwide];

// A page is 100 consecutive lines (line page[maxhigh]), passed as a pointer to
// its first line. Cell page[i][j] is byte j of line i; row j is page[0][j] ..
// page[wide-1][j]. Bytes enter and leave a page in row order.

// The pattern sequence, the one generator of the mask: calls cell(i, j, m) for
// every cell in use, line by line (line 0 from row 0 to row high-1, then line
// 1, ...), with m the mask byte of cell page[i][j]. The generator of format.h
// runs on across lines: cell [i][j] gets its value after i * high + j + 1 steps.
// k stays below pat_mod and the step is smaller, so one subtraction takes
// each sum mod pat_mod.
template <typename F> inline void patcells(int wide, int high, F cell) {
    static_assert(pat_seed < pat_mod && pat_step < pat_mod);
    int k = pat_seed;
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            k += pat_step;
            k -= k >= pat_mod ? pat_mod : 0;
            cell(i, j, static_cast<std::uint8_t>(k & 0xFF));
        }
    }
}

// XORs every cell in use with the fixed pattern sequence (patcells). It is its
// own inverse and depends on the geometry alone.
void unpat(line* page, std::int16_t wide, std::int16_t high);

// Moves n bytes in row order into the page (row 0 from line 0 to line wide-1,
// then row 1, ...), and back out of it.
void putrows(line* page, int wide, const std::uint8_t* rows, int n);
void getrows(const line* page, int wide, std::uint8_t* rows, int n);
