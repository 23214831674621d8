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
        {.size = 200, .wide = 24, .high = 9, .blocks = 1},
        {.size = 216, .wide = 24, .high = 10, .blocks = 1},
        {.size = 1000, .wide = 41, .high = 25, .blocks = 1},
        {.size = 5000, .wide = 80, .high = 63, .blocks = 1},
        {.size = 9999, .wide = 100, .high = 100, .blocks = 1},
        {.size = 10000, .wide = 80, .high = 63, .blocks = 2},
        {.size = 15000, .wide = 96, .high = 79, .blocks = 2},
        {.size = 19999, .wide = 100, .high = 100, .blocks = 2},
        {.size = 20000, .wide = 91, .high = 74, .blocks = 3},
        {.size = 25000, .wide = 100, .high = 84, .blocks = 3},
        {.size = 100000, .wide = 100, .high = 91, .blocks = 11},
        {.size = 230376, .wide = 96, .high = 93, .blocks = 26},
        {.size = 230377, .wide = 100, .high = 97, .blocks = 24},
        {.size = 360000, .wide = 96, .high = 94, .blocks = 40},
        {.size = 1000000, .wide = 100, .high = 100, .blocks = 100},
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
    EXPECT_TRUE(roundtrip(s, src, common + "tail one", common + "another tail",
                          {.size = 200, .wide = 24, .high = 9, .blocks = 1}) == src);
}

TEST(Roundtrip, AWrongPasswordGivesOtherBytesOfTheRightLength) {
    scratch s;
    std::string src = awkwardbytes(15000, 10);
    std::string got = roundtrip(s, src, "the right password", "the wrong password",
                                {.size = 15000, .wide = 96, .high = 79, .blocks = 2});
    EXPECT_EQ(got.size(), src.size());
    EXPECT_NE(got, src);
}

TEST(Roundtrip, AnExistingDstKeepsItsBytesUntilThePasswordIsGiven) {
    // A dst that holds bytes is neither refused as src nor emptied before the
    // dialogue has built the key line: a run that ends in the dialogue leaves
    // it as it was, and one that goes on replaces it whole.
    const std::string plain = awkwardbytes(15000, 11);
    scratch made;
    made.put("a", plain);
    ASSERT_EQ(runprog(encryptbin(), {"a", "b"}, "a fine long password\n", made.dir).status, 0);
    const std::string enc = made.get("b");
    const std::string old = "the bytes that were there before, longer than none";
    struct dstcase {
        const char* name;
        std::string prog;
        std::string src;
        std::string before; // dst before the run
        std::string input;
        int status;
        std::string after; // dst after the run; empty: the whole output
    };
    // clang-format off
    const dstcase cases[] = {
        {.name = "encrypt, a password", .prog = encryptbin(), .src = plain, .before = old,
         .input = "a fine long password\n", .status = 0, .after = ""},
        {.name = "encrypt, no password", .prog = encryptbin(), .src = plain, .before = old,
         .input = "", .status = 1, .after = old},
        {.name = "encrypt, an empty dst", .prog = encryptbin(), .src = plain, .before = "",
         .input = "", .status = 1, .after = "2,96,79,"},
        {.name = "decrypt, a password", .prog = decryptbin(), .src = enc, .before = old,
         .input = "a fine long password\n", .status = 0, .after = plain},
        {.name = "decrypt, a password too long", .prog = decryptbin(), .src = enc, .before = old,
         .input = std::string(101, 'p') + "\n", .status = 1, .after = old},
    };
    // clang-format on
    for (const dstcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.src);
        s.put("b", c.before);
        runresult r = runprog(c.prog, {"a", "b"}, c.input, s.dir);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const std::string dst = s.get("b");
        if (c.after.empty()) {
            // The whole output: it decrypts to src.
            EXPECT_EQ(dst.substr(0, 8), "2,96,79,");
            runresult d = runprog(decryptbin(), {"b", "c"}, c.input, s.dir);
            EXPECT_EQ(d.status, 0);
            EXPECT_TRUE(s.get("c") == plain);
        } else {
            EXPECT_TRUE(dst == c.after) << dst.size() << " bytes";
        }
        EXPECT_TRUE(s.get("a") == c.src);
    }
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
        {.size = 301056,
         .encsize = 301224,
         .start = "2,98,96,9408,",
         .hash = 0x2905aeee55708a9bULL},
        {.size = 1000000,
         .encsize = 10 + 100 * (6 + 10000),
         .start = "2,100,100,10000,",
         .hash = 0x88f41751295ceeabULL},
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
