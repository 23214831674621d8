// The plan of the fast rounds, built once per run from the key line and the
// geometry (fastplan.cpp).
#pragma once

#include <cstdint>

#include "cipher/fastshuffle.h"

// Builds the plan for a key line (only code[0..wide-1] matter) and a geometry
// within the limits of format.h, for the set of kernels in use. The work area
// runs the plan's rounds for its own tables (makezero, fastshuffle.h); it is
// left as any other use of it leaves it.
void makeplan(cipherplan* plan, cipherwork* work, const std::uint8_t* code, std::int16_t wide,
              std::int16_t high);
