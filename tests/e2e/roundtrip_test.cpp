// Files through both programs and back: every planned size, awkward bytes,
// passwords that agree or not, and a fixed encryption that pins the format.
#include <cstdint>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"
#include "testutil.h"

namespace {

struct trip {
    long long size;
    int wide, high;
    std::size_t blocks;
};

// Encrypts src with password p, checks what encrypt wrote, decrypts it with
// password q and returns the bytes restored.
std::string roundtrip(const scratch& s, const std::string& src, const std::string& p,
                      const std::string& q, const trip& t) {
    s.put("a", src);
    runresult e = runprog(encryptbin(), {"a", "b"}, p + "\n", s.dir);
    EXPECT_EQ(e.status, 0) << e.err;
    parsed f = parsefile(s.get("b"));
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.wide, t.wide);
    EXPECT_EQ(f.high, t.high);
    EXPECT_EQ(f.records.size(), t.blocks);
    long long cells = static_cast<long long>(t.wide) * t.high;
    for (std::size_t n = 0; n < f.records.size(); n++) {
        long long want = n + 1 < t.blocks ? cells : t.size - (t.blocks - 1) * cells;
        EXPECT_EQ(f.records[n].count, want) << "record " << n;
    }
    bool tail = static_cast<int>(p.size()) > t.wide;
    std::string start = startup(t.size, t.wide, t.high, t.size - (t.blocks - 1) * cells);
    EXPECT_EQ(e.out, start + dialogue(0, tail) + blocksshown(f));

    runresult d = runprog(decryptbin(), {"b", "c"}, q + "\n", s.dir);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.out, dialogue(0, static_cast<int>(q.size()) > t.wide) + progressupto(t.blocks));
    return s.get("c");
}

TEST(Roundtrip, EveryPlannedSizeWithAwkwardBytes) {
    // clang-format off
    const trip trips[] = {
        {200, 24, 9, 1},       {216, 24, 10, 1},     {1000, 41, 25, 1},        {5000, 80, 63, 1},
        {9999, 100, 100, 1},   {10000, 80, 63, 2},   {15000, 96, 79, 2},       {19999, 100, 100, 2},
        {20000, 91, 74, 3},    {25000, 100, 84, 3},  {100000, 100, 91, 11},    {230376, 96, 93, 26},
        {230377, 100, 97, 24}, {360000, 96, 94, 40}, {1000000, 100, 100, 100},
    };
    // clang-format on
    for (const trip& t : trips) {
        SCOPED_TRACE(t.size);
        scratch s;
        std::string src =
            awkwardbytes(static_cast<std::size_t>(t.size), static_cast<std::uint32_t>(t.size));
        EXPECT_TRUE(roundtrip(s, src, "a fine long password", "a fine long password", t) == src);
    }
}

TEST(Roundtrip, PasswordsThatAgreeInTheirFirstWideBytesAreOneKey) {
    scratch s;
    std::string src = awkwardbytes(200, 9);
    std::string common(24, 'k');
    EXPECT_TRUE(roundtrip(s, src, common + "tail one", common + "another tail", {200, 24, 9, 1}) ==
                src);
}

TEST(Roundtrip, AWrongPasswordGivesOtherBytesOfTheRightLength) {
    scratch s;
    std::string src = awkwardbytes(15000, 10);
    std::string got =
        roundtrip(s, src, "the right password", "the wrong password", {15000, 96, 79, 2});
    EXPECT_EQ(got.size(), src.size());
    EXPECT_NE(got, src);
}

// FNV-1a, to pin a large output in one number.
std::uint64_t fnv(const std::string& s) {
    std::uint64_t h = 14695981039346656037ULL;
    for (char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

TEST(KnownAnswer, FilesWithoutFillerEncryptToFixedBytes) {
    // Sizes that fill their pages exactly, so nothing depends on the clock. If
    // this fails, files written before can no longer be read. The first is the
    // worked example of docs/format.md (byte n is n mod 256).
    struct fixed {
        std::size_t size;
        std::size_t encsize;
        std::string start;
        std::uint64_t hash;
    };
    const fixed cases[] = {
        {301056, 301224, "2,98,96,9408,", 0x2905aeee55708a9bULL},
        {1000000, 10 + 100 * (6 + 10000), "2,100,100,10000,", 0x88f41751295ceeabULL},
    };
    for (const fixed& c : cases) {
        SCOPED_TRACE(c.size);
        scratch s;
        std::string src(c.size, '\0');
        for (std::size_t n = 0; n < src.size(); n++) {
            src[n] = static_cast<char>(c.size == 301056 ? n & 0xFF : (n * 7 + n / 256) & 0xFF);
        }
        s.put("a", src);
        runresult e = runprog(encryptbin(), {"a", "b"}, "Rusty old Gondolaz\n", s.dir);
        ASSERT_EQ(e.status, 0);
        std::string enc = s.get("b");
        EXPECT_EQ(enc.size(), c.encsize);
        EXPECT_EQ(enc.substr(0, c.start.size()), c.start);
        EXPECT_EQ(fnv(enc), c.hash);
    }
}

} // namespace
