#include "random.h"

// A 32-bit linear congruential generator; its top bits are the best mixed, so
// each value is taken from bits 16 to 30 of the state.
void seedrng(rng* r, std::uint16_t seed) {
    r->state = seed;
}

int nextrng(rng* r) {
    r->state = r->state * 1664525u + 1013904223u;
    return static_cast<int>((r->state >> 16) & 0x7FFF);
}
