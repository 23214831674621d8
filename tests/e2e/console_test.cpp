// The console of both programs as real processes: every run that ends before
// the blocks, and encrypt's whole output with its geometry reports.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

// Gives the programs their files, arguments and standard input, then compares what they print,
// their exit status and the files they leave with expected text put together by helpers such as
// startup, dialogue and msgline. The first test is a table that goes through checkcase; the two
// encrypt tests call runprog directly, because their expectations are computed from a size and a
// geometry. Every run has its own scratch folder, so none depends on files left by another. What
// the tests share is this password line: 21 characters, inside the limits of 10 and 100, with the
// line feed that ends the answer.
const std::string pw = "correct horse battery\n";

// One case of a table for both programs: which program runs it, and the case.
struct programcase {
    // True runs the case with encryptbin(), false with decryptbin(); the loop below the table
    // makes that choice.
    bool encrypt;
    // Its file names and arguments are relative to the scratch folder, which lets a case reach one
    // file by two paths, as "a" and "./a".
    clicase run;
};

// Every run that ends before a block is written, of both programs: the wrong
// number of arguments, files that cannot be opened or are one file, a src
// that encrypt finds too small or decrypt finds no header of this format in,
// and a dialogue that gives no usable password. decrypt on a header alone
// ends there too, and well.
TEST(Cli, RunsThatEndBeforeTheBlocks) {
    // The usage text is expected on standard output with status 1, and standard error stays empty.
    const std::string encusage = msgline(msg_usage_encrypt);
    const std::string decusage = msgline(msg_usage_decrypt);
    // The smallest src that encrypt takes: it gets as far as the dialogue, with a page of 24 by 9,
    // or 216 cells, for its 200 bytes. Cases that must fail for some other reason use it, so that
    // size is never the cause.
    const std::string a200 = randstring(200, 1);
    // One byte under the limit. Its case expects dst to exist and be empty: dst is opened before
    // the size is refused, and no header is written to it.
    const std::string a199 = randstring(199, 2);
    // A genuine encrypted file, so that the decrypt cases using it end because of their arguments,
    // their paths or their password, and not because of a bad header.
    const std::string enc = encryptrun(randstring(300, 1), pw);
    // clang-format off
    const programcase cases[] = {
        {true, {.name = "encrypt: no arguments", .files = {}, .args = {}, .input = "",
         .out = encusage, .err = "", .status = 1, .after = {}}},
        {true, {.name = "encrypt: one argument", .files = {{"a", a200}}, .args = {"a"}, .input = "",
         .out = encusage, .err = "", .status = 1, .after = {{"a", a200}}}},
        {true, {.name = "encrypt: three arguments", .files = {{"a", a200}}, .args = {"a", "b", "c"},
         .input = "",
         .out = encusage, .err = "", .status = 1,
         .after = {{"a", a200}, {"b", std::nullopt}, {"c", std::nullopt}}}},
        {true, {.name = "encrypt: missing src", .files = {}, .args = {"nosuch", "b"}, .input = "",
         .out = "\nnosuch", .err = " : No such file or directory\n", .status = 1,
         .after = {{"b", std::nullopt}}}},
        {true, {.name = "encrypt: dst in a missing folder", .files = {{"a", a200}},
         .args = {"a", "nodir/b"}, .input = "",
         .out = "\nnodir/b", .err = " : No such file or directory\n", .status = 1,
         .after = {{"a", a200}}}},
        {true, {.name = "encrypt: 199 bytes", .files = {{"a", a199}}, .args = {"a", "b"}, .input = pw,
         .out = "The input file size is 199\n" + msgline(msg_toosmall), .err = "",
         .status = 1, .after = {{"a", a199}, {"b", ""}}}},
        {true, {.name = "encrypt: same name", .files = {{"a", a200}}, .args = {"a", "a"}, .input = pw,
         .out = msgline(msg_samefile), .err = "", .status = 1, .after = {{"a", a200}}}},
        {true, {.name = "encrypt: same file by another path", .files = {{"a", a200}},
         .args = {"a", "./a"}, .input = pw,
         .out = msgline(msg_samefile), .err = "", .status = 1, .after = {{"a", a200}}}},
        {true, {.name = "encrypt: no password before the end of input", .files = {{"a", a200}},
         .args = {"a", "b"}, .input = "",
         .out = startup(200, 24, 9, 200) + msg_prompt + "\n" + msgline(msg_nopassword), .err = "",
         .status = 1, .after = {{"a", a200}, {"b", "2,24,9,"}}}},
        {true, {.name = "encrypt: only short passwords, then the end of input", .files = {{"a", a200}},
         .args = {"a", "b"}, .input = "short\n\n123456789",
         .out = startup(200, 24, 9, 200) + rejected(3) + msg_prompt + "\n" + msgline(msg_nopassword),
         .err = "", .status = 1, .after = {{"b", "2,24,9,"}}}},
        {true, {.name = "encrypt: password too long", .files = {{"a", a200}}, .args = {"a", "b"},
         .input = std::string(101, 'x') + "\n",
         .out = startup(200, 24, 9, 200) + msg_prompt + "\n" + msgline(msg_toolong), .err = "",
         .status = 1, .after = {{"a", a200}, {"b", "2,24,9,"}}}},
        {false, {.name = "decrypt: no arguments", .files = {}, .args = {}, .input = "",
         .out = decusage, .err = "", .status = 1, .after = {}}},
        {false, {.name = "decrypt: one argument", .files = {{"a", enc}}, .args = {"a"}, .input = "",
         .out = decusage, .err = "", .status = 1, .after = {{"a", enc}}}},
        {false, {.name = "decrypt: three arguments", .files = {{"a", enc}}, .args = {"a", "b", "c"},
         .input = "",
         .out = decusage, .err = "", .status = 1, .after = {{"b", std::nullopt}}}},
        {false, {.name = "decrypt: missing src", .files = {}, .args = {"nosuch", "b"}, .input = "",
         .out = "\nnosuch", .err = " : No such file or directory\n", .status = 1,
         .after = {{"b", std::nullopt}}}},
        {false, {.name = "decrypt: dst in a missing folder", .files = {{"a", enc}},
         .args = {"a", "no/b"}, .input = "",
         .out = "\nno/b", .err = " : No such file or directory\n", .status = 1,
         .after = {{"a", enc}}}},
        {false, {.name = "decrypt: same name", .files = {{"a", enc}}, .args = {"a", "a"}, .input = pw,
         .out = msgline(msg_samefile), .err = "", .status = 1, .after = {{"a", enc}}}},
        {false, {.name = "decrypt: empty src", .files = {{"a", ""}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_version), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: version 1", .files = {{"a", "1,24,9,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_version), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: not a number", .files = {{"a", "hello"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_version), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: width 1", .files = {{"a", "2,1,9,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: width 101", .files = {{"a", "2,101,9,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: height 0", .files = {{"a", "2,24,0,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: height missing", .files = {{"a", "2,24,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: width without its comma", .files = {{"a", "2,24;9,"}},
         .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: width beyond 16 bits", .files = {{"a", "2,65560,9,"}},
         .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: header alone", .files = {{"a", "2,24,9,"}}, .args = {"a", "b"},
         .input = pw,
         .out = dialogue(), .err = "", .status = 0, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: header alone, spaced", .files = {{"a", "2, 24, 9,\n"}},
         .args = {"a", "b"}, .input = pw,
         .out = dialogue(), .err = "", .status = 0, .after = {{"b", ""}}}},
        {false, {.name = "decrypt: no password", .files = {{"a", enc}}, .args = {"a", "b"},
         .input = "",
         .out = std::string(msg_prompt) + "\n" + msgline(msg_nopassword), .err = "", .status = 1,
         .after = {{"b", ""}}}},
        {false, {.name = "decrypt: password too long", .files = {{"a", enc}}, .args = {"a", "b"},
         .input = std::string(150, 'p') + "\n",
         .out = std::string(msg_prompt) + "\n" + msgline(msg_toolong), .err = "", .status = 1,
         .after = {{"b", ""}}}},
    };
    // clang-format on
    for (const programcase& c : cases) {
        // A failed ASSERT inside checkcase leaves only checkcase, so the remaining cases still
        // run.
        checkcase(c.encrypt ? encryptbin() : decryptbin(), c.run);
    }
}

// The whole console output of a run, rebuilt from the records it wrote.
void expectwhole(std::size_t size, int wide, int high, int blocks) {
    // The caller gives the geometry and number of blocks that encrypt should choose for this size;
    // they are checked here, not derived.
    scratch s;
    const std::string src = randstring(size, static_cast<std::uint32_t>(size));
    s.put("a", src);
    runresult r = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
    // Stops here on a failed run, since dst may then be incomplete and parsing it would only add
    // misleading failures.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The text shown for the blocks can't be a constant: a page that isn't full takes filler,
    // which differs from run to run. It is therefore rebuilt from the records that this same run
    // wrote.
    parsed p = parsefile(s.get("b"));
    ASSERT_TRUE(p.ok);
    // Must hold before the arithmetic below, which relies on the number of blocks being right.
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(blocks));
    long long cells = static_cast<long long>(wide) * high;
    // Genuine bytes in the last block, all earlier ones being full. For 10000 bytes in pages of 80
    // by 63, that is 10000 - 1 * 5040 = 4960; with a single block it is the size itself.
    long long last = static_cast<long long>(size) - (blocks - 1) * cells;
    // One comparison of the whole output also checks the order (geometry report, dialogue, blocks)
    // and that nothing else is printed.
    EXPECT_EQ(r.out, startup(static_cast<long long>(size), wide, high, last) + dialogue() +
                         blocksshown(p));
}

TEST(EncryptConsole, WholeOutputOfSmallAndTwoBlockRuns) {
    // One page of 216 cells, 16 of them left for filler.
    expectwhole(200, 24, 9, 1);
    // Two pages hold 10080 cells, so the second is 80 bytes short of full.
    expectwhole(10000, 80, 63, 2);
}

// The geometry is reported and the header written before the password is asked for, so an empty
// standard input is enough to check both without encrypting gigabytes.
TEST(EncryptConsole, LargeInputsPlanAndWriteTheirHeader) {
    struct big {
        // Needs 64 bits: the last row's 5000000000 doesn't fit a 32-bit integer.
        long long size;
        int wide, high;
        // The remainder of size by wide * high, or a full page when nothing remains. 122620312
        // bytes in pages of 3249 make 37740 full blocks and 3052 bytes more; 5000000000 divides
        // evenly by 10000, so its last block holds 10000 and not 0.
        long long last;
        // Passed on to startup, where the small runs above leave it at its default. It is set for
        // the row whose last block holds just 220 bytes of a page of 2401.
        bool shortlast;
    };
    const big table[] = {
        {.size = 122620312, .wide = 57, .high = 57, .last = 3052, .shortlast = false},
        {.size = 215811704, .wide = 49, .high = 49, .last = 220, .shortlast = true},
        {.size = 327669999, .wide = 100, .high = 100, .last = 9999, .shortlast = false},
        // beyond 32 bits: the full size is shown
        {.size = 5000000000LL, .wide = 100, .high = 100, .last = 10000, .shortlast = false},
    };
    for (const big& b : table) {
        // The rows have no names, so a failure is identified by its size.
        SCOPED_TRACE(b.size);
        scratch s;
        s.sparse("a", b.size);
        // Stopped at the dialogue by the end of input.
        runresult r = runprog(encryptbin(), {"a", "b"}, "", s.dir);
        EXPECT_EQ(r.out, startup(b.size, b.wide, b.high, b.last, b.shortlast) + msg_prompt + "\n" +
                             msg_nopassword + "\n");
        EXPECT_EQ(r.status, 1);
        // An exact match, such as "2,57,57,", also proves that no record follows the header when
        // the dialogue ends without a password.
        EXPECT_EQ(s.get("b"), "2," + std::to_string(b.wide) + "," + std::to_string(b.high) + ",");
    }
}

} // namespace
