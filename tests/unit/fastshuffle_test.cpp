// The fast rounds against the model: every geometry, random key lines and
// pages, the cells outside the geometry included.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/display.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/kernels.h"
#include "cipher/page.h"
#include "model.h"
#include "testutil.h"
#include "widths.h"

namespace {

using i16 = std::int16_t;

// The work areas and plan are large; one set serves all the tests.
cipherplan plan;
cipherwork work;

// Each set of kernels this processor can run (AVX2 and SSE2 where it has both,
// the portable one in the portable build) is checked on its own, under a
// kernelsback (testutil.h).

// The plan for a key line and geometry.
void planfor(const line code, int wide, int high) {
    makeplan(&plan, &work, code, static_cast<i16>(wide), static_cast<i16>(high));
}

TEST(FastShuffle, KernelsAreTheOnesOfTheProcessorWidestFirst) {
    const int n = kernelsetcount();
    ASSERT_GE(n, 1);
    std::vector<std::string> names;
    for (int k = 0; k < n; k++) {
        ASSERT_NE(kernelname(k), nullptr) << k;
        names.emplace_back(kernelname(k));
    }
    EXPECT_EQ(kernelname(n), nullptr);
    EXPECT_EQ(kernelname(-1), nullptr);
    kernelsback back;
    // The fast rounds then run the set chosen (kernels() is what the drivers
    // call), so that the tests below check each one.
    for (int k = n - 1; k >= 0; k--) {
        ASSERT_TRUE(usekernel(k));
        EXPECT_STREQ(kernels().name, kernelname(k));
    }
    EXPECT_FALSE(usekernel(n));
    EXPECT_FALSE(usekernel(-1));
    EXPECT_STREQ(kernels().name, kernelname(0));
    // PAGECRYPT_KERNELS, naming one of them, leaves out those before it; any
    // other value but an empty one leaves them all and is told.
    std::vector<std::string> want = processorsets();
    const char* forced = std::getenv("PAGECRYPT_KERNELS");
    const std::string asked = forced != nullptr ? forced : "";
    const auto at = std::find(want.begin(), want.end(), asked);
    const bool named = at != want.end();
    if (named) {
        want.erase(want.begin(), at);
    }
    EXPECT_EQ(names, want);
    if (asked.empty() || named) {
        EXPECT_EQ(refusedkernels(), nullptr);
    } else {
        ASSERT_NE(refusedkernels(), nullptr);
        EXPECT_EQ(refusedkernels(), asked);
    }
}

class EveryGeometry : public testing::TestWithParam<widths> {};

INSTANTIATE_TEST_SUITE_P(FastShuffle, EveryGeometry, testing::ValuesIn(widthpieces), widthsname);

TEST(FastShuffle, PiecesHoldEveryWidthOnce) {
    int next = minwide;
    for (const widths& w : widthpieces) {
        EXPECT_EQ(w.first, next);
        EXPECT_LE(w.first, w.last);
        next = w.last + 1;
    }
    EXPECT_EQ(next, maxwide + 1);
}

// Forward on pages, and back on blocks of random cells (the programs read
// pages back only as blocks), so that the reverse meets cells it did not make.
TEST_P(EveryGeometry, EqualsModelBothWays) {
    line code;
    line forth[100];
    line wantforth[100];
    line page[100];
    std::uint8_t back[pagesize];
    std::uint8_t got[pagesize];
    initwork(&work);
    kernelsback restore;
    for (int wide = GetParam().first; wide <= GetParam().last; wide++) {
        for (int high = 1; high <= 100; high++) {
            auto seed = static_cast<std::uint32_t>(wide * 977 + high * 13);
            randbytes(code, sizeof code, seed);
            randbytes(&forth[0][0], sizeof forth, seed + 1);
            std::memcpy(wantforth, forth, sizeof forth);
            model_shuffle(wantforth, code, wide, high);
            randbytes(back, sizeof back, seed + 2);
            const int cells = wide * high;
            putrows(page, wide, back, cells);
            model_unshuffle(page, code, wide, high);
            model_unpat(page, wide, high);
            const std::string wantback = rowsof(page, wide, high);
            for (int k = 0; k < kernelsetcount(); k++) {
                ASSERT_TRUE(usekernel(k));
                planfor(code, wide, high);
                std::memcpy(page, forth, sizeof page);
                fastshuffle(&plan, &work, page);
                ASSERT_EQ(0, std::memcmp(page, wantforth, sizeof page))
                    << "shuffle " << wide << " x " << high << " " << kernelname(k);
                fastdecrypt(&plan, &work, back, got);
                ASSERT_EQ(hex(got, cells), hex(wantback))
                    << "decrypt " << wide << " x " << high << " " << kernelname(k);
            }
        }
    }
}

// The whole block in row order: mask and rounds forward, and back again.
TEST_P(EveryGeometry, BlocksInRowOrderEqualModel) {
    line code;
    line page[100];
    std::uint8_t rows[pagesize];
    std::uint8_t got[pagesize];
    kernelsback restore;
    for (int wide = GetParam().first; wide <= GetParam().last; wide++) {
        for (int high = 1; high <= 100; high++) {
            auto seed = static_cast<std::uint32_t>(wide * 631 + high * 7);
            randbytes(code, sizeof code, seed);
            randbytes(rows, sizeof rows, seed + 1);
            int cells = wide * high;
            putrows(page, wide, rows, cells);
            model_unpat(page, wide, high);
            model_shuffle(page, code, wide, high);
            const std::string encrypted = rowsof(page, wide, high);
            model_unshuffle(page, code, wide, high);
            model_unpat(page, wide, high);
            const std::string decrypted = rowsof(page, wide, high);
            for (int k = 0; k < kernelsetcount(); k++) {
                ASSERT_TRUE(usekernel(k));
                planfor(code, wide, high);
                fastencrypt(&plan, &work, rows, got);
                ASSERT_EQ(hex(got, cells), hex(encrypted))
                    << "encrypt " << wide << " x " << high << " " << kernelname(k);
                fastdecrypt(&plan, &work, got, got);
                ASSERT_EQ(hex(got, cells), hex(decrypted))
                    << "decrypt " << wide << " x " << high << " " << kernelname(k);
                ASSERT_EQ(hex(got, cells), hex(rows, cells)) << wide << " x " << high;
            }
        }
    }
}

TEST(ShowRows, EqualsTheDisplayOfThePage) {
    line page[100];
    std::uint8_t rows[pagesize];
    unsigned char buf[maxshow];
    // Every byte value, the bounds 29 and 30 among them, in every column of a tile.
    for (int p = 0; p < pagesize; p++) {
        rows[p] = static_cast<std::uint8_t>(p * 7);
    }
    kernelsback restore;
    for (int k = 0; k < kernelsetcount(); k++) {
        ASSERT_TRUE(usekernel(k));
        for (int wide : {1, 2, 15, 16, 17, 24, 57, 100}) {
            for (int high : {1, 9, 100}) {
                putrows(page, wide, rows, wide * high);
                std::size_t n = showrows(rows, static_cast<i16>(wide), static_cast<i16>(high), buf);
                ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), n),
                          model_show(page, wide, high))
                    << wide << " x " << high << " " << kernelname(k);
            }
        }
    }
}

// Guards against results that depend on what a work area held before: the
// same page must come out the same after work on other geometries and keys.
TEST(FastShuffle, ResultDoesNotDependOnEarlierWork) {
    line code;
    randbytes(code, sizeof code, 3);
    line page[100];
    line first[100];
    randbytes(&page[0][0], sizeof page, 4);
    std::memcpy(first, page, sizeof page);
    std::uint8_t block[pagesize];
    std::memcpy(block, page, sizeof block);
    makeplan(&plan, &work, code, 57, 57);
    fastshuffle(&plan, &work, first);
    std::uint8_t before[pagesize];
    fastdecrypt(&plan, &work, block, before);
    line junk[100];
    randbytes(&junk[0][0], sizeof junk, 5);
    cipherplan other;
    makeplan(&other, &work, code, 100, 100);
    fastshuffle(&other, &work, junk);
    fastdecrypt(&other, &work, &junk[0][0], &junk[0][0]);
    fastshuffle(&plan, &work, page);
    EXPECT_EQ(0, std::memcmp(page, first, sizeof page));
    std::uint8_t after[pagesize];
    fastdecrypt(&plan, &work, block, after);
    const std::size_t cells = std::size_t{57} * 57;
    EXPECT_EQ(hex(after, cells), hex(before, cells));
}

} // namespace
