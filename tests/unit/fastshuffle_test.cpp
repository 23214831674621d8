// The fast rounds against the model: every geometry, random key lines and
// pages, the cells outside the geometry included.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/display.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "model.h"
#include "testutil.h"

namespace {

using i16 = std::int16_t;

// The work areas and plan are large; one set serves all the tests.
cipherplan plan;
cipherwork work;

// The register widths the fast rounds can run in on this processor: 128-bit
// everywhere, 256-bit where makeplan finds it. Each is checked on its own.
const std::vector<bool>& widths() {
    static const std::vector<bool> all = [] {
        line code = {};
        makeplan(&plan, code, 2, 1);
        return plan.avx2 != 0 ? std::vector<bool>{false, true} : std::vector<bool>{false};
    }();
    return all;
}

// The plan for a key line and geometry, held to 128-bit registers unless avx2.
void planfor(const line code, int wide, int high, bool avx2) {
    makeplan(&plan, code, static_cast<i16>(wide), static_cast<i16>(high));
    plan.avx2 = plan.avx2 != 0 && avx2 ? 1 : 0;
}

TEST(FastShuffle, EqualsModelBothWaysForEveryGeometry) {
    line code;
    line forth[100];
    line back[100];
    line wantforth[100];
    line wantback[100];
    line page[100];
    initwork(&work);
    for (int wide = 2; wide <= 100; wide++) {
        for (int high = 1; high <= 100; high++) {
            auto seed = static_cast<std::uint32_t>(wide * 977 + high * 13);
            randbytes(code, sizeof code, seed);
            randbytes(&forth[0][0], sizeof forth, seed + 1);
            std::memcpy(wantforth, forth, sizeof forth);
            model_shuffle(wantforth, code, wide, high);
            // A page of its own for unshuffle, so that it meets cells it did not make.
            randbytes(&back[0][0], sizeof back, seed + 2);
            std::memcpy(wantback, back, sizeof back);
            model_unshuffle(wantback, code, wide, high);
            for (bool avx2 : widths()) {
                planfor(code, wide, high, avx2);
                std::memcpy(page, forth, sizeof page);
                fastshuffle(&plan, &work, page);
                ASSERT_EQ(0, std::memcmp(page, wantforth, sizeof page))
                    << "shuffle " << wide << " x " << high << " avx2 " << avx2;
                std::memcpy(page, back, sizeof page);
                fastunshuffle(&plan, &work, page);
                ASSERT_EQ(0, std::memcmp(page, wantback, sizeof page))
                    << "unshuffle " << wide << " x " << high << " avx2 " << avx2;
            }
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
            putrows(page, wide, rows, cells);
            model_unpat(page, wide, high);
            model_shuffle(page, code, wide, high);
            const std::string encrypted = rowsof(page, wide, high);
            model_unshuffle(page, code, wide, high);
            model_unpat(page, wide, high);
            const std::string decrypted = rowsof(page, wide, high);
            for (bool avx2 : widths()) {
                planfor(code, wide, high, avx2);
                fastencrypt(&plan, &work, rows, got);
                ASSERT_EQ(hex(got, cells), hex(encrypted))
                    << "encrypt " << wide << " x " << high << " avx2 " << avx2;
                fastdecrypt(&plan, &work, got, got);
                ASSERT_EQ(hex(got, cells), hex(decrypted))
                    << "decrypt " << wide << " x " << high << " avx2 " << avx2;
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
