// The keyed part of the page cipher: 20 rounds of line and row rotations, the
// first 10 with a mixing pass, and their exact inverse, written plainly, one
// rotation at a time. The programs run the fast rounds (fastshuffle.h); these
// are the reference model they must equal: the tests and the fuzz targets
// compare them with it, and the benchmarks time it beside them.
#pragma once

#include <cstdint>

#include "cipher/format.h"
#include "cipher/page.h"

// Runs the 20 forward rounds on the cells in use of page1 under the key line
// code (only code[0..wide-1] matter).
void shuffle_rounds(line* page1, const std::uint8_t* code, std::int16_t wide, std::int16_t high);

// Undoes shuffle_rounds exactly, round by round in reverse order.
void unshuffle(line* page1, const std::uint8_t* code, std::int16_t wide, std::int16_t high);
