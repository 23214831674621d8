// Geometry planning: the page width and height for an input of a given size.
#pragma once

#include <cstdint>

// The smallest input that encrypt accepts.
inline constexpr std::int64_t minsize = 200;

// The planned geometry and what the planning found on the way.
struct geometry {
    std::int16_t wide;   // lines in use
    std::int16_t high;   // rows in use
    int reductions;      // passes that shrank width and height together
    bool shortlast;      // the width fell below 50 and the last block stays short
    std::int64_t last;   // bytes in the last block, 1 to wide x high
    std::int64_t blocks; // block records that the input gives
};

// Plans the geometry for an input of fsize bytes (at least minsize): nearly
// equal blocks of at most 10000 bytes, the width ten more than the square root
// of the block size, then width and height shrunk together until the last block
// is more than three quarters full, giving up below a width of 50.
geometry plan(std::int64_t fsize);
