// The block records of the container: a decimal count and its comma, then
// wide x high page bytes in row order.
#pragma once

#include <cstddef>

// The room a block's count field takes at most, its end included.
inline constexpr std::size_t countsize = 16;

// Renders a block's count field ("200,") into buf, of at least countsize
// bytes, and returns its length.
std::size_t putcount(char* buf, int count);
