// The keyed part of the page cipher: 20 rounds of line and row rotations, the
// first 10 with a mixing pass, and their exact inverse.
#pragma once

#include <cstdint>

#include "cipher/page.h"

// The number of rounds, and how many of the first ones mix odd rows.
inline constexpr int rounds = 20;
inline constexpr int mixrounds = 10;

// Runs the 20 forward rounds on the cells in use of page1 under the key line
// code (only code[0..wide-1] matter).
void shuffle_rounds(line* page1, const std::uint8_t* code, std::int16_t wide, std::int16_t high);

// Undoes shuffle_rounds exactly, round by round in reverse order.
void unshuffle(line* page1, const std::uint8_t* code, std::int16_t wide, std::int16_t high);
