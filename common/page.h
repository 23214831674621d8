// The page: the grid of bytes that both programs encrypt and decrypt, and the
// two keyless routines on it, the pattern mask and the page display.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"

// One line of the page, or the key line: 100 unsigned bytes.
using line = std::uint8_t[maxwide];

// A page is 100 consecutive lines (line page[maxhigh]), passed as a pointer to
// its first line. Cell page[i][j] is byte j of line i; row j is page[0][j] ..
// page[wide-1][j]. Bytes enter and leave a page in row order.

// The longest page display: two newlines, then a newline and wide bytes per row.
inline constexpr std::size_t maxshow = 2 + maxhigh * (maxwide + 1);

// XORs every cell in use with the fixed pattern sequence, line by line. It is
// its own inverse and depends on the geometry alone.
void unpat(line* page, std::int16_t wide, std::int16_t high);

// Renders the page display into buf (at least maxshow bytes) and returns its
// length: "\n\n", then per row a newline and the row's bytes, bytes below 30
// shown as '*'.
std::size_t showbuf(const line* page, std::int16_t wide, std::int16_t high, unsigned char* buf);

// Renders the page display of wide x high cells given in row order, as
// showbuf does for the page they came from; returns its length.
std::size_t showrows(const std::uint8_t* rows, std::int16_t wide, std::int16_t high,
                     unsigned char* buf);

// Writes the page display to standard output with one call.
void show(const line* page, std::int16_t wide, std::int16_t high);
