// encrypt as a real process: start-up, geometry reports, the password
// dialogue, whole console output and every failure.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

std::string usage() {
    return std::string(msg_usage_encrypt) + "\n";
}

TEST(EncryptCli, FailuresBeforeThePassword) {
    const std::string a200 = randstring(200, 1);
    const std::string a199 = randstring(199, 2);
    // clang-format off
    const clicase cases[] = {
        {.name = "no arguments", .files = {}, .args = {}, .input = "",
         .out = usage(), .err = "", .status = 1, .after = {}},
        {.name = "one argument", .files = {{"a", a200}}, .args = {"a"}, .input = "",
         .out = usage(), .err = "", .status = 1, .after = {{"a", a200}}},
        {.name = "three arguments", .files = {{"a", a200}}, .args = {"a", "b", "c"}, .input = "",
         .out = usage(), .err = "", .status = 1,
         .after = {{"a", a200}, {"b", std::nullopt}, {"c", std::nullopt}}},
        {.name = "missing src", .files = {}, .args = {"nosuch", "b"}, .input = "",
         .out = "\nnosuch", .err = " : No such file or directory\n", .status = 1,
         .after = {{"b", std::nullopt}}},
        {.name = "dst in a missing folder", .files = {{"a", a200}}, .args = {"a", "nodir/b"},
         .input = "",
         .out = "\nnodir/b", .err = " : No such file or directory\n", .status = 1,
         .after = {{"a", a200}}},
        {.name = "199 bytes", .files = {{"a", a199}}, .args = {"a", "b"}, .input = pw,
         .out = "The input file size is 199\n" + std::string(msg_toosmall) + "\n", .err = "",
         .status = 1, .after = {{"a", a199}, {"b", ""}}},
        {.name = "same name", .files = {{"a", a200}}, .args = {"a", "a"}, .input = pw,
         .out = std::string(msg_samefile) + "\n", .err = "", .status = 1, .after = {{"a", a200}}},
        {.name = "same file by another path", .files = {{"a", a200}}, .args = {"a", "./a"},
         .input = pw,
         .out = std::string(msg_samefile) + "\n", .err = "", .status = 1, .after = {{"a", a200}}},
        {.name = "no password before the end of input", .files = {{"a", a200}}, .args = {"a", "b"},
         .input = "",
         .out = startup(200, 24, 9, 200) + msg_prompt + "\n" + msg_nopassword + "\n", .err = "",
         .status = 1, .after = {{"a", a200}, {"b", "2,24,9,"}}},
        {.name = "only short passwords, then the end of input", .files = {{"a", a200}},
         .args = {"a", "b"}, .input = "short\n\n123456789",
         .out = startup(200, 24, 9, 200) + rejected(3) + msg_prompt + "\n" + msg_nopassword + "\n",
         .err = "", .status = 1, .after = {{"b", "2,24,9,"}}},
        {.name = "password too long", .files = {{"a", a200}}, .args = {"a", "b"},
         .input = std::string(101, 'x') + "\n",
         .out = startup(200, 24, 9, 200) + msg_prompt + "\n" + msg_toolong + "\n", .err = "",
         .status = 1, .after = {{"a", a200}, {"b", "2,24,9,"}}},
    };
    // clang-format on
    for (const clicase& c : cases) {
        checkcase(encryptbin(), c);
    }
}

TEST(EncryptCli, SameFileThroughLinksIsRefusedAndLeftAlone) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the links are made by POSIX calls, which a Windows system has not";
    }
    const std::string a = randstring(5000, 3);
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        scratch s;
        s.put("a", a);
        if (hard) {
            ASSERT_EQ(link(s.path("a").c_str(), s.path("l").c_str()), 0);
        } else {
            ASSERT_EQ(symlink("a", s.path("l").c_str()), 0);
        }
        for (const auto& args : {std::vector<std::string>{"a", "l"}, {"l", "a"}}) {
            runresult r = runprog(encryptbin(), args, pw, s.dir);
            EXPECT_EQ(r.out, std::string(msg_samefile) + "\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(s.get("a"), a);
        }
    }
}

// The whole console output of a run, rebuilt from the records it wrote.
void expectwhole(std::size_t size, int wide, int high, int blocks) {
    scratch s;
    const std::string src = randstring(size, static_cast<std::uint32_t>(size));
    s.put("a", src);
    runresult r = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    parsed p = parsefile(s.get("b"));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(blocks));
    long long cells = static_cast<long long>(wide) * high;
    long long last = static_cast<long long>(size) - (blocks - 1) * cells;
    EXPECT_EQ(r.out, startup(static_cast<long long>(size), wide, high, last) + dialogue() +
                         blocksshown(p));
}

TEST(EncryptConsole, WholeOutputOfSmallAndTwoBlockRuns) {
    expectwhole(200, 24, 9, 1);
    expectwhole(10000, 80, 63, 2);
}

TEST(EncryptConsole, PasswordDialogue) {
    const std::string a200 = randstring(200, 4);
    struct dcase {
        const char* name;
        std::string input;
        int rejected;
        bool tail;
    };
    // clang-format off
    const dcase cases[] = {
        {.name = "nine bytes rejected, ten accepted",
         .input = "123456789\n0123456789\n", .rejected = 1, .tail = false},
        {.name = "empty lines rejected",
         .input = "\n\nabcdefghijkl\n", .rejected = 2, .tail = false},
        {.name = "CR LF line of ten bytes",
         .input = "0123456789\r\n", .rejected = 0, .tail = false},
        {.name = "as long as the width: no warning",
         .input = std::string(24, 'w') + "\n", .rejected = 0, .tail = false},
        {.name = "longer than the width: warning",
         .input = std::string(25, 'w') + "\n", .rejected = 0, .tail = true},
        {.name = "100 bytes accepted",
         .input = std::string(100, 'h') + "\n", .rejected = 0, .tail = true},
        {.name = "NUL ends the password: 9 bytes then",
         .input = std::string("123456789\0abc\n0123456789\n", 25), .rejected = 1, .tail = false},
        {.name = "last line without a line feed",
         .input = "abcdefghijk", .rejected = 0, .tail = false},
        // A reading in text mode, as Windows does unless told otherwise,
        // would end the input at the byte 26: the five bytes before it would
        // be rejected, and with nothing before it there would be no password.
        {.name = "a byte 26 inside the password",
         .input = "01234\x1a" "56789\n", .rejected = 0, .tail = false},
        {.name = "a byte 26 starting the password",
         .input = "\x1a" "0123456789\n", .rejected = 0, .tail = false},
    };
    // clang-format on
    for (const dcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", a200);
        runresult r = runprog(encryptbin(), {"a", "b"}, c.input, s.dir);
        EXPECT_EQ(r.status, 0);
        std::string want = startup(200, 24, 9, 200) + dialogue(c.rejected, c.tail);
        EXPECT_EQ(r.out.substr(0, want.size()), want);
        EXPECT_EQ(r.out.size(), want.size() + 2 + (std::size_t{9} * 25) + progress(1).size());
    }
}

TEST(EncryptConsole, LargeInputsPlanAndWriteTheirHeader) {
    struct big {
        long long size;
        int wide, high;
        long long last;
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
        SCOPED_TRACE(b.size);
        scratch s;
        s.sparse("a", b.size);
        // Stopped at the dialogue by the end of input.
        runresult r = runprog(encryptbin(), {"a", "b"}, "", s.dir);
        EXPECT_EQ(r.out, startup(b.size, b.wide, b.high, b.last, b.shortlast) + msg_prompt + "\n" +
                             msg_nopassword + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(s.get("b"), "2," + std::to_string(b.wide) + "," + std::to_string(b.high) + ",");
    }
}

} // namespace
