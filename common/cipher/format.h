// Facts of the encrypted file format, kept in one place: the version of the
// file header, the geometry limits, the pattern mask generator, the number of
// rounds and the mask of the key line's extension bytes.
//
// Every value in this header is part of the format: changing any of them makes
// every file written before unreadable.
#pragma once

#include <cstdint>

// The format version written to and expected in the file header.
inline constexpr std::int16_t file_vers = 2;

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

// The number of keyed rounds, and how many of the first ones mix odd rows.
inline constexpr int rounds = 20;
inline constexpr int mixrounds = 10;

// XORed once into every extension byte of the key line, behind the password:
// a file encrypted under one value decrypts only under the same value.
inline constexpr std::uint8_t key_mask = 0xA5;
