// The pattern mask and the page display.
#include <cstring>

#include <gtest/gtest.h>

#include "cipher/display.h"
#include "cipher/page.h"
#include "model.h"
#include "testutil.h"

namespace {

// A page whose every cell, in use or not, holds a byte derived from its place.
void sentinel(line* page) {
    for (int i = 0; i < 100; i++) {
        for (int j = 0; j < 100; j++) {
            // The sum is cut to its low byte, so values recur across the page, but neighbours in a
            // line differ by 7 and neighbours in a column by 31 (mod 256).
            page[i][j] = static_cast<std::uint8_t>(i * 31 + j * 7 + 1);
        }
    }
}

TEST(Unpat, MatchesModelAndUndoesItselfForEveryGeometry) {
    for (int wide = 1; wide <= 100; wide++) {
        for (int high = 1; high <= 100; high++) {
            line page[100];
            line want[100];
            // With high at most 100, wide * 1000 + high gives each geometry its own seed, so a
            // failure can be repeated from the printed sizes alone.
            randbytes(&page[0][0], sizeof page, static_cast<std::uint32_t>(wide * 1000 + high));
            std::memcpy(want, page, sizeof page);
            model_unpat(want, wide, high);
            unpat(page, static_cast<std::int16_t>(wide), static_cast<std::int16_t>(high));
            // The comparison takes in all 100 x 100 cells, so a write outside wide x high fails
            // here as well as a wrong mask byte.
            ASSERT_EQ(0, std::memcmp(page, want, sizeof page)) << wide << " x " << high;
            unpat(page, static_cast<std::int16_t>(wide), static_cast<std::int16_t>(high));
            model_unpat(want, wide, high);
            ASSERT_EQ(0, std::memcmp(page, want, sizeof page)) << wide << " x " << high;
        }
    }
}

TEST(Unpat, ZeroPageHoldsTheMaskAndTheGeneratorRunsOnAcrossLines) {
    line page[100] = {};
    // On cells of zero the mask leaves its own bytes, which can then be compared directly with the
    // generator.
    unpat(page, 3, 4);
    // Cell [i][j] gets the generator's value after i * high + j + 1 steps.
    int k = pat_seed;
    for (int step = 1; step <= 12; step++) {
        k = (k + pat_step) % pat_mod;
        // Four cells to a line: step 4 lands on cell 0,3 and step 5 on cell 1,0, with k carried
        // over between them.
        int i = (step - 1) / 4;
        int j = (step - 1) % 4;
        EXPECT_EQ(page[i][j], k & 0xFF) << "cell " << i << "," << j;
    }
    // Line 1 does not start the sequence again.
    EXPECT_NE(page[1][0], page[0][0]);
}

TEST(Unpat, LeavesCellsOutsideTheGeometryAlone) {
    line page[100];
    line before[100];
    sentinel(page);
    std::memcpy(before, page, sizeof page);
    unpat(page, 7, 5);
    for (int i = 0; i < 100; i++) {
        for (int j = 0; j < 100; j++) {
            if (i >= 7 || j >= 5) {
                ASSERT_EQ(page[i][j], before[i][j]) << i << "," << j;
            }
        }
    }
}

// Renders the display of a page into a string.
std::string display(const line* page, int wide, int high) {
    unsigned char buf[maxshow];
    std::size_t n =
        showbuf(page, static_cast<std::int16_t>(wide), static_cast<std::int16_t>(high), buf);
    return {reinterpret_cast<char*>(buf), n};
}

TEST(Show, WritesRowsWithLowBytesAsStars) {
    line page[100];
    sentinel(page);
    // The first index runs across a row and the second picks the row, so 65, 66, 29 form the top
    // row. 29 turns into a star, while 30 in the second row is shown as it is.
    page[0][0] = 65;
    page[1][0] = 66;
    page[2][0] = 29;
    page[0][1] = 5;
    page[1][1] = 200;
    page[2][1] = 30;
    EXPECT_EQ(display(page, 3, 2), std::string("\n\n\nAB*\n*\xc8\x1e"));
}

TEST(Show, BoundaryValuesAndLengthForManyGeometries) {
    line page[100];
    page[0][0] = 0;
    page[1][0] = 29;
    page[2][0] = 30;
    page[3][0] = 31;
    page[4][0] = 127;
    page[5][0] = 255;
    // Only the six cells set above are displayed; the rest of the page has no values yet.
    EXPECT_EQ(display(page, 6, 1), std::string("\n\n\n**\x1e\x1f\x7f\xff"));
    for (int wide : {1, 2, 24, 99, 100}) {
        for (int high : {1, 9, 100}) {
            randbytes(&page[0][0], sizeof page, static_cast<std::uint32_t>(wide + high));
            std::string got = display(page, wide, high);
            // Two line feeds lead, then each row adds one line feed and its wide bytes: 24 x 9
            // gives 2 + 9 * 25 = 227.
            EXPECT_EQ(got.size(), static_cast<std::size_t>(2 + high * (wide + 1)));
            EXPECT_EQ(got, model_show(page, wide, high)) << wide << " x " << high;
        }
    }
}

} // namespace
