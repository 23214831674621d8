// Facts of the page cipher that every encrypted file depends on, kept in one
// place: the geometry limits and the pattern mask generator.
//
// Every value in this header is part of the format: changing any of them makes
// every file written before unreadable.
#pragma once

#include <cstdint>

// Geometry limits of a page: `wide` lines of `high` bytes each.
inline constexpr int maxwide = 100;
inline constexpr int maxhigh = 100;
inline constexpr int minwide = 2; // the row shift needs a remainder by wide - 1
inline constexpr int minhigh = 1;
inline constexpr int pagesize = maxwide * maxhigh;

// The pattern mask generator: k starts at pat_seed, and before every cell
// k = (k + pat_step) mod pat_mod. pat_mod - 1 + pat_step stays within 16 bits.
inline constexpr std::int16_t pat_seed = 4099;
inline constexpr std::int16_t pat_step = 2791;
inline constexpr std::int16_t pat_mod = 29959;
static_assert(pat_mod > 0 && pat_seed >= 0 && pat_step >= 0);
static_assert(pat_mod - 1 + pat_step <= INT16_MAX);
