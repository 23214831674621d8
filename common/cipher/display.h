// The page display: the cells in use written as text, one row to a line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/page.h"
#include "cipher/showcell.h"

// The length of the display of a wide x high page: two newlines, then a
// newline and wide bytes per row.
constexpr std::size_t showsize(int wide, int high) {
    return 2 + static_cast<std::size_t>(high) * static_cast<std::size_t>(wide + 1);
}

// The longest page display.
inline constexpr std::size_t maxshow = showsize(maxwide, maxhigh);

// Renders the page display into buf (at least maxshow bytes) and returns its
// length: "\n\n", then per row a newline and the row's cells, each as
// showcell has it.
std::size_t showbuf(const line* page, std::int16_t wide, std::int16_t high, unsigned char* buf);

// Renders the page display of wide x high cells given in row order, as
// showbuf does for the page they came from; returns its length.
std::size_t showrows(const std::uint8_t* rows, std::int16_t wide, std::int16_t high,
                     unsigned char* buf);
