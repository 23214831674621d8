// The Windows programs beside those of this build: a file without filler
// (a size of whole pages) comes out of both systems' encrypt as the same
// bytes, with the same standard output and error, and each system's decrypt
// restores what the other's encrypt wrote, with filler or without. These
// tests run when the programs under test are the Windows ones
// (PAGECRYPT_WINDOWS=1); the programs of this build are the other system.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"

namespace {

const std::string pw = "Rusty old Gondolaz\n";

// Both systems' programs, under test and of this build.
struct programs {
    const char* name;
    std::string encrypt;
    std::string decrypt;
};

programs windows() {
    return {"Windows", encryptbin(), decryptbin()};
}

programs native() {
    return {"this build", builtencryptbin(), builtdecryptbin()};
}

const char notwindows[] = "compares the Windows programs with those of this build: set "
                          "PAGECRYPT_WINDOWS=1 and name them in PAGECRYPT_ENCRYPT and "
                          "PAGECRYPT_DECRYPT";

TEST(CrossSystem, FilesWithoutFillerEncryptToTheSameBytesOnBothSystems) {
    if (!windowsprograms()) {
        GTEST_SKIP() << notwindows;
    }
    struct wholecase {
        std::size_t size;
        int wide, high;
    };
    const wholecase cases[] = {
        {.size = 301056, .wide = 98, .high = 96},
        {.size = 1000000, .wide = 100, .high = 100},
        {.size = 64000000, .wide = 100, .high = 100},
    };
    for (const wholecase& c : cases) {
        SCOPED_TRACE(c.size);
        scratch s;
        const std::string plain = awkwardbytes(c.size, static_cast<std::uint32_t>(c.size));
        s.put("a", plain);
        runresult w = runprog(windows().encrypt, {"a", "w.enc"}, pw, s.dir);
        runresult n = runprog(native().encrypt, {"a", "n.enc"}, pw, s.dir);
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_EQ(n.status, 0) << n.err;
        EXPECT_TRUE(w.out == n.out) << "standard output differs";
        EXPECT_EQ(w.err, n.err);
        const std::string enc = s.get("n.enc");
        EXPECT_TRUE(s.get("w.enc") == enc) << "dst differs";
        // Whole pages: no block of the file took filler, which would differ.
        parsed p = parsefile(enc);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.wide, c.wide);
        EXPECT_EQ(p.high, c.high);
        ASSERT_EQ(p.records.size() * c.wide * c.high, c.size);
        EXPECT_EQ(p.records.back().count, c.wide * c.high);

        // Each system's decrypt on the other's file.
        runresult dw = runprog(windows().decrypt, {"n.enc", "from-n"}, pw, s.dir);
        runresult dn = runprog(native().decrypt, {"w.enc", "from-w"}, pw, s.dir);
        EXPECT_EQ(dw.status, 0) << dw.err;
        EXPECT_EQ(dn.status, 0) << dn.err;
        EXPECT_TRUE(dw.out == dn.out) << "standard output differs";
        EXPECT_EQ(dw.err, dn.err);
        EXPECT_TRUE(s.get("from-n") == plain);
        EXPECT_TRUE(s.get("from-w") == plain);
    }
}

TEST(CrossSystem, EachSystemDecryptsTheOthersFilesWithFiller) {
    if (!windowsprograms()) {
        GTEST_SKIP() << notwindows;
    }
    const std::size_t sizes[] = {200, 25000, 230377, 1000001};
    for (std::size_t size : sizes) {
        for (const auto& [from, to] : {std::pair{windows(), native()}, {native(), windows()}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes from " + from.name + " to " + to.name);
            scratch s;
            const std::string plain = awkwardbytes(size, static_cast<std::uint32_t>(size) + 1);
            s.put("a", plain);
            runresult e = runprog(from.encrypt, {"a", "b"}, pw, s.dir);
            ASSERT_EQ(e.status, 0) << e.err;
            runresult d = runprog(to.decrypt, {"b", "c"}, pw, s.dir);
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_EQ(d.err, "");
            parsed p = parsefile(s.get("b"));
            ASSERT_TRUE(p.ok);
            EXPECT_EQ(d.out, dialogue() + progressupto(static_cast<long long>(p.records.size())));
            EXPECT_TRUE(s.get("c") == plain);
        }
    }
}

} // namespace
