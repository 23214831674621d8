// The programs of other systems beside those of this build: a file without
// filler (a size of whole pages) comes out of every system's encrypt as the
// same bytes, with the same standard output and error, and each system's
// decrypt restores what the others' encrypt wrote, with filler or without.
// The other systems are the Windows programs when they are the programs
// under test (PAGECRYPT_WINDOWS=1), and those that PAGECRYPT_SYSTEMS names:
// entries NAME=FOLDER separated by ';', each folder holding an encrypt and
// a decrypt (such as the emulated/ folder of a cross build for Linux on ARM).
// Without another system the tests skip themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"

namespace {

const std::string pw = "Rusty old Gondolaz\n";

// One system's programs.
struct programs {
    std::string name;
    std::string encrypt;
    std::string decrypt;
};

// Every system to compare, this build first; empty entries of
// PAGECRYPT_SYSTEMS are passed over, and one without '=' is taken as a folder
// named by itself.
std::vector<programs> systems() {
    std::vector<programs> all{{"this build", builtencryptbin(), builtdecryptbin()}};
    if (windowsprograms()) {
        all.push_back({"Windows", encryptbin(), decryptbin()});
    }
    const char* v = std::getenv("PAGECRYPT_SYSTEMS");
    std::string list = v != nullptr ? v : "";
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(';', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) {
            continue;
        }
        const std::size_t eq = entry.find('=');
        const std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
        const std::string folder = eq == std::string::npos ? entry : entry.substr(eq + 1);
        all.push_back({name, folder + "/encrypt", folder + "/decrypt"});
    }
    return all;
}

const char noothers[] = "compares the programs of other systems with those of this build: name "
                        "them in PAGECRYPT_SYSTEMS (NAME=FOLDER;...), or set PAGECRYPT_WINDOWS=1 "
                        "with the Windows programs in PAGECRYPT_ENCRYPT and PAGECRYPT_DECRYPT";

TEST(CrossSystem, FilesWithoutFillerEncryptToTheSameBytesOnEverySystem) {
    const std::vector<programs> all = systems();
    if (all.size() < 2) {
        GTEST_SKIP() << noothers;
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
        const runresult first = runprog(all[0].encrypt, {"a", "0.enc"}, pw, s.dir);
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string enc = s.get("0.enc");
        // Whole pages: no block of the file took filler, which would differ.
        parsed p = parsefile(enc);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.wide, c.wide);
        EXPECT_EQ(p.high, c.high);
        ASSERT_EQ(p.records.size() * c.wide * c.high, c.size);
        EXPECT_EQ(p.records.back().count, c.wide * c.high);
        for (std::size_t k = 1; k < all.size(); k++) {
            SCOPED_TRACE(all[k].name + " against " + all[0].name);
            const std::string out = std::to_string(k) + ".enc";
            runresult r = runprog(all[k].encrypt, {"a", out}, pw, s.dir);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == first.out) << "standard output differs";
            EXPECT_EQ(r.err, first.err);
            EXPECT_TRUE(s.get(out) == enc) << "dst differs";
        }

        // Each system's decrypt on the next one's file, the last on the
        // first's: every system reads and every system's file is read.
        runresult d0;
        for (std::size_t k = 0; k < all.size(); k++) {
            const std::size_t from = (k + 1) % all.size();
            SCOPED_TRACE(all[k].name + " decrypts the file of " + all[from].name);
            const std::string back = "from-" + std::to_string(from);
            runresult d = runprog(all[k].decrypt, {std::to_string(from) + ".enc", back}, pw, s.dir);
            EXPECT_EQ(d.status, 0) << d.err;
            if (k == 0) {
                d0 = d;
            } else {
                EXPECT_TRUE(d.out == d0.out) << "standard output differs";
                EXPECT_EQ(d.err, d0.err);
            }
            EXPECT_TRUE(s.get(back) == plain);
        }
    }
}

TEST(CrossSystem, EachSystemDecryptsTheOthersFilesWithFiller) {
    const std::vector<programs> all = systems();
    if (all.size() < 2) {
        GTEST_SKIP() << noothers;
    }
    const std::size_t sizes[] = {200, 25000, 230377, 1000001};
    for (std::size_t size : sizes) {
        for (const programs& from : all) {
            SCOPED_TRACE(std::to_string(size) + " bytes from " + from.name);
            scratch s;
            const std::string plain = awkwardbytes(size, static_cast<std::uint32_t>(size) + 1);
            s.put("a", plain);
            runresult e = runprog(from.encrypt, {"a", "b"}, pw, s.dir);
            ASSERT_EQ(e.status, 0) << e.err;
            parsed p = parsefile(s.get("b"));
            ASSERT_TRUE(p.ok);
            for (const programs& to : all) {
                if (&from == &to) {
                    continue;
                }
                SCOPED_TRACE("to " + to.name);
                runresult d = runprog(to.decrypt, {"b", "c"}, pw, s.dir);
                EXPECT_EQ(d.status, 0) << d.err;
                EXPECT_EQ(d.err, "");
                EXPECT_EQ(d.out,
                          dialogue() + progressupto(static_cast<long long>(p.records.size())));
                EXPECT_TRUE(s.get("c") == plain);
            }
        }
    }
}

} // namespace
