// Very large inputs: sparse files of hundreds of megabytes to gigabytes
// through the geometry planner, whose sizes pass 32 bits, files past 2 GiB
// as dst, and on request a whole round trip of a 5 GB file. More sizes of this kind are in
// tests/e2e/console_test.cpp (EncryptConsole.LargeInputsPlanAndWriteTheirHeader).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"

namespace {

TEST(Scale, HugeSparseInputsPlanTheirGeometry) {
    struct big {
        long long size;
        int wide, high;
        long long last;
    };
    const big table[] = {
        {.size = 400000000, .wide = 100, .high = 100, .last = 10000},
        {.size = 419430400, .wide = 88, .high = 88, .last = 7616}, // 400 MiB: twelve reductions
        {.size = 2147483647, .wide = 96, .high = 96, .last = 8191},
        // one past the signed 32-bit range
        {.size = 2147483648LL, .wide = 96, .high = 96, .last = 8192},
        {.size = 3000000000LL, .wide = 100, .high = 100, .last = 10000},
        {.size = 3221225472LL, .wide = 99, .high = 99, .last = 9210}, // 3 GiB
        // one past the unsigned 32-bit range
        {.size = 4294967296LL, .wide = 96, .high = 96, .last = 7168},
        {.size = 5368709120LL, .wide = 100, .high = 100, .last = 9120}, // 5 GiB
    };
    for (const big& b : table) {
        SCOPED_TRACE(b.size);
        scratch s;
        s.sparse("a", b.size);
        // Stopped at the dialogue by the end of standard input.
        runresult r = runprog(encryptbin(), {"a", "b"}, "", s.dir);
        EXPECT_EQ(r.out, startup(b.size, b.wide, b.high, b.last) + msg_prompt + "\n" +
                             msg_nopassword + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(s.get("b"), "2," + std::to_string(b.wide) + "," + std::to_string(b.high) + ",");
    }
}

TEST(Scale, GigabyteRoundTrips) {
    const char* want = std::getenv("PAGECRYPT_LARGE");
    if (want == nullptr || std::string(want) != "1") {
        GTEST_SKIP() << "set PAGECRYPT_LARGE=1 to run (10 GB of disk, minutes of time)";
    }
    // Both sizes are whole pages of 100 x 100: 300,000 and 500,000 blocks, so
    // the block numbers run far past 32,767.
    for (long long size : {3000000000LL, 5000000000LL}) {
        SCOPED_TRACE(size);
        const long long blocks = size / 10000;
        scratch s;
        s.sparse("a", size);
        runopts quiet;
        quiet.out = filestream("/dev/null"); // the page display is as large as the file
        runresult e = runprog(encryptbin(), {"a", "b"}, faultpw + "\n", s.dir, quiet);
        ASSERT_EQ(e.status, 0) << e.err;
        runresult d = runprog(decryptbin(), {"b", "c"}, faultpw + "\n", s.dir);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.err, "");
        // decrypt reports every block, numbered on past 32,767 without a wrap.
        const std::string last = "\nFinished block number " + std::to_string(blocks) + "\n";
        ASSERT_GE(d.out.size(), last.size());
        EXPECT_EQ(d.out.substr(d.out.size() - last.size()), last);
        EXPECT_NE(d.out.find("\nFinished block number 32768\n"), std::string::npos);
        std::size_t reports = 0;
        for (std::size_t at = d.out.find("Finished"); at != std::string::npos;
             at = d.out.find("Finished", at + 1)) {
            reports++;
        }
        EXPECT_EQ(reports, static_cast<std::size_t>(blocks));

        // The input is all zeros: so must the output be, to the byte.
        std::ifstream f(s.path("c"), std::ios::binary);
        std::vector<char> buf(1 << 20);
        long long total = 0;
        bool zeros = true;
        while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
            auto n = static_cast<std::size_t>(f.gcount());
            for (std::size_t k = 0; k < n && zeros; k++) {
                zeros = buf[k] == 0;
            }
            total += static_cast<long long>(n);
        }
        EXPECT_EQ(total, size);
        EXPECT_TRUE(zeros) << "the restored file is not the input";
    }
}

// Files past 2 GiB (and past 4 GiB) as dst, where a 32-bit system needs
// 64-bit file offsets to see them at all: one that is src under another name
// is refused and left as it was, any other is replaced whole.
const long long pasttwogib[] = {2147483648LL, 3221225472LL, 5000000000LL};

TEST(Scale, SameFileDecryptPastTwoGiBIsRefused) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the same file under two names is a link made by a POSIX call, which a "
                        "Windows system has not";
    }
    const std::string enc = encryptrun(awkwardbytes(5000, 7), faultpw + "\n");
    for (long long size : pasttwogib) {
        SCOPED_TRACE(size);
        scratch s;
        s.put("a", enc);
        s.sparse("a", size);
        ASSERT_EQ(link(s.path("a").c_str(), s.path("l").c_str()), 0);
        runresult r = runprog(decryptbin(), {"a", "l"}, faultpw + "\n", s.dir);
        EXPECT_EQ(r.out, std::string(msg_samefile) + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::filesystem::file_size(s.path("a")), static_cast<std::uintmax_t>(size));
        std::ifstream f(s.path("a"), std::ios::binary);
        std::string head(enc.size(), '\0');
        f.read(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_TRUE(head == enc) << "src was written over";
    }
}

TEST(Scale, DstPastTwoGiBIsReplacedWhole) {
    const std::string plain = awkwardbytes(301056, 8); // whole pages: 32 of 98 x 96
    const std::string want = encryptwith(plain, 98, 96);
    for (long long size : pasttwogib) {
        SCOPED_TRACE(size);
        scratch s;
        s.put("a", plain);
        s.sparse("b", size);
        runresult e = runprog(encryptbin(), {"a", "b"}, faultpw + "\n", s.dir);
        EXPECT_EQ(e.status, 0) << e.err;
        // The size first: a dst left at its old size is too large to read.
        const std::uintmax_t got = std::filesystem::file_size(s.path("b"));
        EXPECT_EQ(got, want.size()) << "old bytes stay behind the encrypted file";
        if (got == want.size()) {
            EXPECT_TRUE(s.get("b") == want);
        }
    }
}

} // namespace
