/*
 * Derives a starting page from the input size, then tries smaller ones until one is kept; the last
 * block and the block count follow from that page.
 */
#include "plan.h"

#include <cmath>

#include "cipher/format.h"

geometry plan(std::int64_t fsize) {
    constexpr std::int64_t bigblock = 10000;
    constexpr int narrowest = 50;
    std::int64_t blocksize = fsize;
    if (fsize >= bigblock) {
        std::int64_t nblocks = fsize / bigblock + 1;
        // Rounded up so that the blocks cover the input: 25000 bytes give 3 blocks of 8334, 25002
        // in all.
        blocksize = fsize / nblocks + 1;
    }
    int wide = static_cast<int>(std::sqrt(static_cast<double>(blocksize))) + 10;
    if (wide > maxwide) {
        wide = maxwide;
    }
    int high = static_cast<int>(blocksize / wide) + 1;
    if (high > maxhigh) {
        high = maxhigh;
    }
    geometry g{};
    for (;;) {
        blocksize = static_cast<std::int64_t>(wide) * high;
        if (blocksize > fsize) {
            break;
        }
        // One less than the bytes in the last block, so an exact multiple counts as full, not
        // empty.
        std::int64_t r = (fsize - 1) % blocksize;
        if (r > (3 * blocksize) / 4) {
            break;
        }
        wide--;
        high--;
        g.reductions++;
        if (wide < narrowest) {
            g.shortlast = true;
            break;
        }
    }
    g.wide = static_cast<std::int16_t>(wide);
    g.high = static_cast<std::int16_t>(high);
    std::int64_t cells = static_cast<std::int64_t>(wide) * high;
    g.last = (fsize - 1) % cells + 1;
    g.blocks = (fsize + cells - 1) / cells;
    return g;
}
