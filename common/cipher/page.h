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

// XORs every cell in use with the fixed pattern sequence, line by line. It is
// its own inverse and depends on the geometry alone.
void unpat(line* page, std::int16_t wide, std::int16_t high);

// Moves n bytes in row order into the page (row 0 from line 0 to line wide-1,
// then row 1, ...), and back out of it.
void putrows(line* page, int wide, const std::uint8_t* rows, int n);
void getrows(const line* page, int wide, std::uint8_t* rows, int n);
