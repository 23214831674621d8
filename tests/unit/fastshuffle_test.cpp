// The fast rounds against the model: every geometry, random key lines and
// pages, the cells outside the geometry included.
#include <cstring>

#include <gtest/gtest.h>

#include "container.h"
#include "fastshuffle.h"
#include "model.h"
#include "password.h"
#include "testutil.h"

namespace {

using i16 = std::int16_t;

// The work areas and plan are large; one set serves all the tests.
cipherplan plan;
cipherwork work;

TEST(FastShuffle, EqualsModelBothWaysForEveryGeometry) {
    line code;
    line page[100];
    line want[100];
    initwork(&work);
    for (int wide = 2; wide <= 100; wide++) {
        for (int high = 1; high <= 100; high++) {
            auto seed = static_cast<std::uint32_t>(wide * 977 + high * 13);
            randbytes(code, sizeof code, seed);
            randbytes(&page[0][0], sizeof page, seed + 1);
            std::memcpy(want, page, sizeof page);
            makeplan(&plan, code, static_cast<i16>(wide), static_cast<i16>(high));
            model_shuffle(want, code, wide, high);
            fastshuffle(&plan, &work, page);
            ASSERT_EQ(0, std::memcmp(page, want, sizeof page))
                << "shuffle " << wide << " x " << high;
            // A fresh page, so that unshuffle meets cells it did not make.
            randbytes(&page[0][0], sizeof page, seed + 2);
            std::memcpy(want, page, sizeof page);
            model_unshuffle(want, code, wide, high);
            fastunshuffle(&plan, &work, page);
            ASSERT_EQ(0, std::memcmp(page, want, sizeof page))
                << "unshuffle " << wide << " x " << high;
        }
    }
}

// The whole block in row order: mask and rounds forward, and back again.
TEST(FastShuffle, BlocksInRowOrderEqualModelForEveryGeometry) {
    line code;
    line page[100];
    std::uint8_t rows[pagesize];
    std::uint8_t got[pagesize];
    for (int wide = 2; wide <= 100; wide++) {
        for (int high = 1; high <= 100; high++) {
            auto seed = static_cast<std::uint32_t>(wide * 631 + high * 7);
            randbytes(code, sizeof code, seed);
            randbytes(rows, sizeof rows, seed + 1);
            int cells = wide * high;
            makeplan(&plan, code, static_cast<i16>(wide), static_cast<i16>(high));
            putrows(page, wide, rows, cells);
            model_unpat(page, wide, high);
            model_shuffle(page, code, wide, high);
            std::string want = rowsof(page, wide, high);
            fastencrypt(&plan, &work, rows, got);
            ASSERT_EQ(hex(got, cells), hex(want)) << "encrypt " << wide << " x " << high;
            model_unshuffle(page, code, wide, high);
            model_unpat(page, wide, high);
            want = rowsof(page, wide, high);
            fastdecrypt(&plan, &work, got, got);
            ASSERT_EQ(hex(got, cells), hex(want)) << "decrypt " << wide << " x " << high;
            ASSERT_EQ(hex(got, cells), hex(rows, cells)) << wide << " x " << high;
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
    for (int wide : {1, 2, 15, 16, 17, 24, 57, 100}) {
        for (int high : {1, 9, 100}) {
            putrows(page, wide, rows, wide * high);
            std::size_t n = showrows(rows, static_cast<i16>(wide), static_cast<i16>(high), buf);
            ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), n), model_show(page, wide, high))
                << wide << " x " << high;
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
    makeplan(&plan, code, 57, 57);
    fastshuffle(&plan, &work, first);
    line junk[100];
    randbytes(&junk[0][0], sizeof junk, 5);
    cipherplan other;
    makeplan(&other, code, 100, 100);
    fastshuffle(&other, &work, junk);
    fastunshuffle(&other, &work, junk);
    fastshuffle(&plan, &work, page);
    EXPECT_EQ(0, std::memcmp(page, first, sizeof page));
    fastunshuffle(&plan, &work, page);
    model_shuffle(page, code, 57, 57);
    EXPECT_EQ(0, std::memcmp(page, first, sizeof page));
}

TEST(FastShuffle, WipePlanLeavesNothingOfTheKey) {
    line code;
    randbytes(code, sizeof code, 6);
    makeplan(&plan, code, 80, 63);
    wipeplan(&plan);
    cipherplan zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&plan, &zero, sizeof plan));
}

} // namespace
