// The random generator that picks filler cells: a 16-bit seed, values 0 to 32767.
#pragma once

#include <cstdint>

// The generator's whole state, owned by the caller.
struct rng {
    std::uint32_t state;
};

// Starts the generator from a 16-bit seed; the same seed gives the same values.
void seedrng(rng* r, std::uint16_t seed);

// The next value, from 0 to 32767.
int nextrng(rng* r);
