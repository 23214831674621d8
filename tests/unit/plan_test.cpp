// Geometry planning and the filler generator.
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "plan.h"
#include "random.h"

namespace {

struct row {
    std::int64_t size;
    int wide, high, reductions;
    std::int64_t last, blocks;
};

TEST(Plan, WorkedTable) {
    const row table[] = {
        {200, 24, 9, 0, 200, 1},
        {216, 24, 10, 0, 216, 1}, // one more than block size / width: 240 cells, not 216
        {1000, 41, 25, 0, 1000, 1},
        {5000, 80, 63, 0, 5000, 1},
        {9999, 100, 100, 0, 9999, 1},
        {10000, 80, 63, 0, 4960, 2},
        {15000, 96, 79, 0, 7416, 2},
        {19999, 100, 100, 0, 9999, 2},
        {20000, 91, 74, 0, 6532, 3},
        {25000, 100, 84, 0, 8200, 3},
        {100000, 100, 91, 0, 9000, 11},
        {230376, 96, 93, 4, 7176, 26}, // remainder exactly three quarters is not enough
        {230377, 100, 97, 0, 7277, 24},
        {360000, 96, 94, 4, 8064, 40},
        {1000000, 100, 100, 0, 10000, 100},
        {122620312, 57, 57, 43, 3052, 37741},
        {215811704, 49, 49, 51, 220, 89885},
        {327669999, 100, 100, 0, 9999, 32767},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.size);
        geometry g = plan(r.size);
        EXPECT_EQ(g.wide, r.wide);
        EXPECT_EQ(g.high, r.high);
        EXPECT_EQ(g.reductions, r.reductions);
        EXPECT_EQ(g.last, r.last);
        EXPECT_EQ(g.blocks, r.blocks);
        EXPECT_EQ(g.shortlast, r.size == 215811704);
    }
}

TEST(Plan, ShortLastBlockRangesAndTheirEdges) {
    const std::int64_t ranges[][2] = {{215811704, 215811819}, {225102593, 225102719}};
    for (auto [lo, hi] : ranges) {
        for (std::int64_t n = lo; n <= hi; n++) {
            geometry g = plan(n);
            ASSERT_TRUE(g.shortlast) << n;
            ASSERT_EQ(g.wide, 49) << n;
            ASSERT_EQ(g.high, 49) << n;
        }
        EXPECT_FALSE(plan(lo - 1).shortlast) << lo - 1;
        EXPECT_FALSE(plan(hi + 1).shortlast) << hi + 1;
    }
}

// The planning written with the counts as narrow as the format first had them:
// 16-bit block counts and sizes, a 32-bit input size.
void narrowplan(std::int32_t fsize, std::int16_t* wide, std::int16_t* high) {
    std::int16_t blocksize = 0;
    if (fsize < 10000) {
        blocksize = static_cast<std::int16_t>(fsize);
    } else {
        auto nblocks = static_cast<std::int16_t>(fsize / 10000 + 1);
        blocksize = static_cast<std::int16_t>(fsize / nblocks + 1);
    }
    auto w = static_cast<std::int16_t>(static_cast<int>(std::sqrt(double(blocksize))) + 10);
    if (w > 100) {
        w = 100;
    }
    auto h = static_cast<std::int16_t>(blocksize / w + 1);
    if (h > 100) {
        h = 100;
    }
    for (;;) {
        blocksize = static_cast<std::int16_t>(w * h);
        if (blocksize > fsize) {
            break;
        }
        if ((fsize - 1) % blocksize > (3 * blocksize) / 4) {
            break;
        }
        w--;
        h--;
        if (w < 50) {
            break;
        }
    }
    *wide = w;
    *high = h;
}

TEST(Plan, AgreesWithTheNarrowPlanningOverItsWholeRange) {
    auto check = [](std::int32_t n) {
        std::int16_t w = 0;
        std::int16_t h = 0;
        narrowplan(n, &w, &h);
        geometry g = plan(n);
        ASSERT_EQ(g.wide, w) << n;
        ASSERT_EQ(g.high, h) << n;
    };
    for (std::int32_t n = 200; n <= 400000; n++) {
        check(n);
    }
    for (std::int32_t n = 400000; n <= 327669999; n += 997) {
        check(n);
    }
    check(327669999);
}

TEST(Plan, SizesBeyondSixteenBitBlockCountsStayWithinTheLimits) {
    for (std::int64_t n :
         {327670000LL, 400000000LL, 3000000000LL, 5000000000LL, (1LL << 40) + 12345, (1LL << 62)}) {
        SCOPED_TRACE(n);
        geometry g = plan(n);
        EXPECT_GE(g.wide, 49);
        EXPECT_LE(g.wide, 100);
        EXPECT_GE(g.high, 49);
        EXPECT_LE(g.high, 100);
        std::int64_t cells = std::int64_t{g.wide} * g.high;
        EXPECT_LE(cells, 10000);
        EXPECT_GE(g.last, 1);
        EXPECT_LE(g.last, cells);
        EXPECT_EQ((g.blocks - 1) * cells + g.last, n);
    }
}

TEST(Random, ValuesInRangeAndTheSeedDecidesThem) {
    rng a{};
    rng b{};
    seedrng(&a, 29599);
    seedrng(&b, 29599);
    std::set<int> seen;
    for (int n = 0; n < 100000; n++) {
        int v = nextrng(&a);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        ASSERT_EQ(v, nextrng(&b));
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 30000U);
    seedrng(&b, 1);
    seedrng(&a, 0);
    EXPECT_NE(nextrng(&a), nextrng(&b));
}

TEST(Random, FirstValuesOfTheLowestAndHighestClockSeeds) {
    // The clock gives seeds from 0 to 59 * 400 + 59 * 100 + 99 = 29599.
    struct pinned {
        std::uint16_t seed;
        std::vector<int> values;
    };
    const pinned cases[] = {
        {.seed = 0, .values = {15470, 18256, 20940, 11001, 25170, 7982, 22526, 9177}},
        {.seed = 29599, .values = {13581, 1265, 32747, 20662, 7788, 7586, 7133, 23039}},
    };
    for (const pinned& c : cases) {
        SCOPED_TRACE(c.seed);
        rng r{};
        seedrng(&r, c.seed);
        std::vector<int> got;
        for (std::size_t n = 0; n < c.values.size(); n++) {
            got.push_back(nextrng(&r));
        }
        EXPECT_EQ(got, c.values);
    }
}

TEST(Random, LineDrawsOfFillerTakeBothParitiesInEveryOrder) {
    // Filler draws in pairs: the first value picks the line, the second the
    // place in it. Taken from the low bits of the state, whose lowest bit
    // alternates, every line draw of a run would have one parity, and only
    // every other line of an even width could be copied.
    for (std::uint16_t seed : {0, 1, 12345, 29599, 65535}) {
        SCOPED_TRACE(seed);
        rng r{};
        seedrng(&r, seed);
        bool seen[2][2] = {}; // parities of two line draws in a row
        bool place[2] = {};   // parities of the draws of the place in the line
        int before = -1;
        for (int n = 0; n < 64; n++) {
            int line = nextrng(&r) & 1;
            place[nextrng(&r) & 1] = true;
            if (before >= 0) {
                seen[before][line] = true;
            }
            before = line;
        }
        EXPECT_TRUE(seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1])
            << "even after even " << seen[0][0] << ", odd after even " << seen[0][1]
            << ", even after odd " << seen[1][0] << ", odd after odd " << seen[1][1];
        EXPECT_TRUE(place[0] && place[1]) << "places of one parity only";
    }
}

} // namespace
