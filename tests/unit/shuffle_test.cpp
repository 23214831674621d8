// The keyed rounds: worked examples, the model, the inverse and fixed vectors
// that pin the file format.
#include <cstring>

#include <gtest/gtest.h>

#include "cipher/display.h"
#include "cipher/shuffle.h"
#include "key/keyline.h"
#include "model.h"
#include "testutil.h"

namespace {

using i16 = std::int16_t;

// Sets lines 0.. of a page from pairs (page[i][0], page[i][1]).
void setpairs(line* page, std::initializer_list<std::pair<int, int>> pairs) {
    int i = 0;
    for (auto [a, b] : pairs) {
        page[i][0] = static_cast<std::uint8_t>(a);
        page[i][1] = static_cast<std::uint8_t>(b);
        i++;
    }
}

void expectpairs(const line* page, std::initializer_list<std::pair<int, int>> pairs) {
    int i = 0;
    for (auto [a, b] : pairs) {
        EXPECT_EQ(page[i][0], a) << "line " << i;
        EXPECT_EQ(page[i][1], b) << "line " << i;
        i++;
    }
}

TEST(Shuffle, WorkedExampleThreeByTwoUnderAZeroKey) {
    line code = {};
    line page[100];
    setpairs(page, {{1, 2}, {3, 4}, {5, 6}});
    model_shuffle(page, code, 3, 2, 1);
    expectpairs(page, {{3, 3}, {5, 3}, {1, 7}});

    setpairs(page, {{1, 2}, {3, 4}, {5, 6}});
    shuffle_rounds(page, code, 3, 2);
    expectpairs(page, {{5, 0}, {1, 4}, {3, 4}});
    unsigned char buf[maxshow];
    std::size_t n = showbuf(page, 3, 2, buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "\n\n\n***\n***");
}

TEST(Shuffle, SmallGeometriesWhereTheOutcomeIsKnown) {
    line code;
    randbytes(code, sizeof code, 5);
    line page[100];
    // One row: the key does nothing and 20 rotations by one remain.
    for (int wide : {2, 4, 5, 7, 10, 20}) {
        for (int i = 0; i < wide; i++) {
            page[i][0] = static_cast<std::uint8_t>(i);
        }
        shuffle_rounds(page, code, static_cast<i16>(wide), 1);
        for (int i = 0; i < wide; i++) {
            EXPECT_EQ(page[i][0], (i + 20) % wide) << "wide " << wide << " line " << i;
        }
    }
    // Two lines and two rows under a zero key come out unchanged.
    line zero = {};
    setpairs(page, {{10, 20}, {30, 40}});
    shuffle_rounds(page, zero, 2, 2);
    expectpairs(page, {{10, 20}, {30, 40}});
}

TEST(Shuffle, MatchesModelAndUnshuffleRestoresEveryGeometry) {
    line code;
    line page[100];
    line want[100];
    line orig[100];
    for (int wide = 2; wide <= 100; wide++) {
        for (int high = 1; high <= 100; high++) {
            auto seed = static_cast<std::uint32_t>(wide * 101 + high);
            randbytes(code, sizeof code, seed);
            randbytes(&page[0][0], sizeof page, seed + 7);
            std::memcpy(orig, page, sizeof page);
            std::memcpy(want, page, sizeof page);
            model_shuffle(want, code, wide, high);
            shuffle_rounds(page, code, static_cast<i16>(wide), static_cast<i16>(high));
            // Also covers the cells outside the geometry, which must not move.
            ASSERT_EQ(0, std::memcmp(page, want, sizeof page)) << wide << " x " << high;
            unshuffle(page, code, static_cast<i16>(wide), static_cast<i16>(high));
            ASSERT_EQ(0, std::memcmp(page, orig, sizeof page)) << wide << " x " << high;
        }
    }
}

TEST(Unshuffle, MatchesModelOnPagesItDidNotMake) {
    line code;
    line page[100];
    line want[100];
    for (int wide : {2, 3, 24, 57, 100}) {
        for (int high : {1, 2, 9, 63, 100}) {
            randbytes(code, sizeof code, static_cast<std::uint32_t>(wide + high));
            randbytes(&page[0][0], sizeof page, static_cast<std::uint32_t>(wide * high));
            std::memcpy(want, page, sizeof page);
            model_unshuffle(want, code, wide, high);
            unshuffle(page, code, static_cast<i16>(wide), static_cast<i16>(high));
            ASSERT_EQ(0, std::memcmp(page, want, sizeof page)) << wide << " x " << high;
        }
    }
}

TEST(Shuffle, OnlyTheFirstWideKeyBytesCountAndEachAsItsValueModHigh) {
    line page[100];
    line a[100];
    line b[100];
    randbytes(&page[0][0], sizeof page, 11);
    line code1;
    randbytes(code1, sizeof code1, 12);
    line code2;
    std::memcpy(code2, code1, sizeof code2);
    for (int i = 30; i < 100; i++) {
        code2[i] = static_cast<std::uint8_t>(code2[i] + 1);
    }
    std::memcpy(a, page, sizeof page);
    std::memcpy(b, page, sizeof page);
    shuffle_rounds(a, code1, 30, 50);
    shuffle_rounds(b, code2, 30, 50);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));

    // With high 7, a key byte of 200 acts as 4 (key bytes are unsigned).
    line k200 = {};
    line k4 = {};
    k200[3] = 200;
    k4[3] = 4;
    std::memcpy(a, page, sizeof page);
    std::memcpy(b, page, sizeof page);
    shuffle_rounds(a, k200, 9, 7);
    shuffle_rounds(b, k4, 9, 7);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

// Fixed vectors: a page of the bytes 0, 1, 2, ... in row order, masked and
// shuffled under the key line of a fixed password. These bytes are part of the
// file format; if this test fails, files written before can no longer be read.
struct vector {
    int wide;
    int high;
    const char* want; // hex of the encrypted cells in row order
};

const char kat_password[] = "Rusty old Gondolaz";

std::string encryptvector(int wide, int high) {
    line code = {};
    keyfrom(code, kat_password);
    line page[100] = {};
    for (int p = 0; p < wide * high; p++) {
        page[p % wide][p / wide] = static_cast<std::uint8_t>(p);
    }
    unpat(page, static_cast<i16>(wide), static_cast<i16>(high));
    shuffle_rounds(page, code, static_cast<i16>(wide), static_cast<i16>(high));
    return hex(rowsof(page, wide, high));
}

TEST(KnownAnswer, EncryptedPagesAreFixed) {
    const vector vectors[] = {
#include "kat_vectors.inc"
    };
    for (const vector& v : vectors) {
        EXPECT_EQ(encryptvector(v.wide, v.high), v.want) << v.wide << " x " << v.high;
    }
}

} // namespace
