// encrypt as a real process: start-up, geometry reports, the password
// dialogue, whole console output and every failure.
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "io/messages.h"
#include "run.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

std::string usage() {
    return std::string(msg_usage_encrypt) + "\n";
}

TEST(EncryptCli, FailuresBeforeThePassword) {
    // 200 bytes is the smallest src that encrypt accepts, so these two inputs lie on either side
    // of the limit.
    const std::string a200 = randstring(200, 1);
    const std::string a199 = randstring(199, 2);
    // clang-format off
    const clicase cases[] = {
        {"no arguments", {}, {}, "", usage(), "", 1, {}},
        {"one argument", {{"a", a200}}, {"a"}, "", usage(), "", 1, {{"a", a200}}},
        {"three arguments", {{"a", a200}}, {"a", "b", "c"}, "", usage(), "", 1,
         {{"a", a200}, {"b", std::nullopt}, {"c", std::nullopt}}},
        {"missing src", {}, {"nosuch", "b"}, "", "\nnosuch", " : No such file or directory\n", 1,
         {{"b", std::nullopt}}},
        {"dst in a missing folder", {{"a", a200}}, {"a", "nodir/b"}, "", "\nnodir/b",
         " : No such file or directory\n", 1, {{"a", a200}}},
        {"199 bytes", {{"a", a199}}, {"a", "b"}, pw,
         "The input file size is 199\n" + std::string(msg_toosmall) + "\n", "", 1,
         {{"a", a199}, {"b", ""}}},
        {"same name", {{"a", a200}}, {"a", "a"}, pw, std::string(msg_samefile) + "\n", "", 1,
         {{"a", a200}}},
        {"same file by another path", {{"a", a200}}, {"a", "./a"}, pw,
         std::string(msg_samefile) + "\n", "", 1, {{"a", a200}}},
        {"no password before the end of input", {{"a", a200}}, {"a", "b"}, "",
         startup(200, 24, 9, 200) + msg_prompt + "\n" + msg_nopassword + "\n", "", 1,
         {{"a", a200}, {"b", "2,24,9,"}}},
        {"only short passwords, then the end of input", {{"a", a200}}, {"a", "b"},
         "short\n\n123456789",
         startup(200, 24, 9, 200) + rejected(3) + msg_prompt + "\n" + msg_nopassword + "\n",
         "", 1, {{"b", "2,24,9,"}}},
        {"password too long", {{"a", a200}}, {"a", "b"}, std::string(101, 'x') + "\n",
         startup(200, 24, 9, 200) + msg_prompt + "\n" + msg_toolong + "\n", "", 1,
         {{"a", a200}, {"b", "2,24,9,"}}},
    };
    // clang-format on
    for (const clicase& c : cases) {
        // encrypt writes its header before it asks for the password, so a run that ends in the
        // dialogue leaves "2,24,9," in b, while one refused for its size leaves b empty. The row
        // with "short\n\n123456789" has three rejected passwords of 5, 0 and 9 bytes, the last
        // without a line feed, and the fourth prompt then meets the end of input. "./a" shows that
        // comparing the two names as text is not enough.
        checkcase(encryptbin(), c);
    }
}

TEST(EncryptCli, SameFileThroughLinksIsRefusedAndLeftAlone) {
    const std::string a = randstring(5000, 3);
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        scratch s;
        s.put("a", a);
        if (hard) {
            ASSERT_EQ(link(s.path("a").c_str(), s.path("l").c_str()), 0);
        } else {
            // The target is relative and is resolved from the link's own folder, so it finds a
            // inside the scratch folder.
            ASSERT_EQ(symlink("a", s.path("l").c_str()), 0);
        }
        // The link is tried as dst and as src, since either way the run would write over the file
        // it reads.
        for (const auto& args : {std::vector<std::string>{"a", "l"}, {"l", "a"}}) {
            runresult r = runprog(encryptbin(), args, pw, s.dir);
            EXPECT_EQ(r.out, std::string(msg_samefile) + "\n");
            EXPECT_EQ(r.status, 1);
            // Read back after each run, because opening dst for writing could already have emptied
            // the shared file.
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
    // A fatal check here leaves only this helper; the calling test goes on with its next size.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The displayed pages are the encrypted bytes, which the test can't know beforehand, so they
    // are taken from b and the console must show the same ones.
    parsed p = parsefile(s.get("b"));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(blocks));
    long long cells = static_cast<long long>(wide) * high;
    // The last block holds what the full ones leave over: for 10000 bytes at 80 x 63 = 5040 cells
    // in two blocks, 10000 - 5040 = 4960.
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
    // rejected is the number of refused passwords before the accepted one, and tail says whether
    // the warning for a password longer than the page width of 24 is expected. The NUL case gives
    // its length, 25, because a string built from the bare literal would stop at the NUL.
    struct dcase {
        const char* name;
        std::string input;
        int rejected;
        bool tail;
    };
    const dcase cases[] = {
        {"nine bytes rejected, ten accepted", "123456789\n0123456789\n", 1, false},
        {"empty lines rejected", "\n\nabcdefghijkl\n", 2, false},
        {"CR LF line of ten bytes", "0123456789\r\n", 0, false},
        {"as long as the width: no warning", std::string(24, 'w') + "\n", 0, false},
        {"longer than the width: warning", std::string(25, 'w') + "\n", 0, true},
        {"100 bytes accepted", std::string(100, 'h') + "\n", 0, true},
        {"NUL ends the password: 9 bytes then", std::string("123456789\0abc\n0123456789\n", 25), 1,
         false},
        {"last line without a line feed", "abcdefghijk", 0, false},
    };
    for (const dcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", a200);
        runresult r = runprog(encryptbin(), {"a", "b"}, c.input, s.dir);
        EXPECT_EQ(r.status, 0);
        std::string want = startup(200, 24, 9, 200) + dialogue(c.rejected, c.tail);
        EXPECT_EQ(r.out.substr(0, want.size()), want);
        // The page's bytes depend on the password, so only its length is checked: two line ends,
        // then nine rows of a line end and 24 characters, 2 + 9 * 25 = 227, followed by the
        // progress line.
        EXPECT_EQ(r.out.size(), want.size() + 2 + (std::size_t{9} * 25) + progress(1).size());
    }
}

// A file of the given size that takes no room on the disk.
void sparse(const scratch& s, const std::string& name, long long size) {
    // The comma expression creates the empty file first, then truncate stretches it to size
    // without writing data.
    ASSERT_EQ(truncate((s.put(name, ""), s.path(name)).c_str(), size), 0);
}

TEST(EncryptConsole, LargeInputsPlanAndWriteTheirHeader) {
    struct big {
        long long size;
        int wide, high;
        long long last;
        bool shortlast;
    };
    // The last block is what remains after whole pages: 122620312 = 37740 * 3249 + 3052. An exact
    // multiple gives a full last block and not an empty one, as 5000000000 = 500000 * 10000 shows.
    // In the second row only 220 of 2401 cells are filled, which brings the extra lines about a
    // short last block.
    const big table[] = {
        {122620312, 57, 57, 3052, false},
        {215811704, 49, 49, 220, true},
        {327669999, 100, 100, 9999, false},
        {5000000000LL, 100, 100, 10000, false}, // beyond 32 bits: the full size is shown
    };
    for (const big& b : table) {
        SCOPED_TRACE(b.size);
        scratch s;
        sparse(s, "a", b.size);
        // Stopped at the dialogue by the end of input.
        runresult r = runprog(encryptbin(), {"a", "b"}, "", s.dir);
        EXPECT_EQ(r.out, startup(b.size, b.wide, b.high, b.last, b.shortlast) + msg_prompt + "\n" +
                             msg_nopassword + "\n");
        EXPECT_EQ(r.status, 1);
        // The header is in dst although the run failed, so the geometry can be checked without
        // encrypting gigabytes.
        EXPECT_EQ(s.get("b"), "2," + std::to_string(b.wide) + "," + std::to_string(b.high) + ",");
    }
}

TEST(EncryptErrors, ReadAndWriteFailures) {
    {
        SCOPED_TRACE("dst cannot take the bytes");
        scratch s;
        s.put("a", randstring(1000000, 5));
        runresult r = runprog(encryptbin(), {"a", "/dev/full"}, pw, s.dir);
        EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
        EXPECT_EQ(r.status, 255);
        // The same size and seed give the same bytes again, so src can be compared without keeping
        // a copy.
        EXPECT_EQ(s.get("a"), randstring(1000000, 5));
    }
    {
        SCOPED_TRACE("src is a folder");
        scratch s;
        std::filesystem::create_directory(s.path("d"));
        // The size reported for a folder depends on the file system, and encrypt checks the size
        // before it reads. The expected failure is therefore chosen by the size found here.
        struct stat st {};
        ASSERT_EQ(stat(s.path("d").c_str(), &st), 0);
        runresult r = runprog(encryptbin(), {"d", "b"}, pw, s.dir);
        EXPECT_EQ(r.status, 1);
        if (st.st_size >= 200) {
            EXPECT_EQ(r.err, "d: Is a directory\n");
            // With 200 or more the size check passes and the first read fails, so no block may be
            // reported as finished.
            EXPECT_EQ(r.out.find(progress(1)), std::string::npos);
        } else {
            EXPECT_NE(r.out.find(msg_toosmall), std::string::npos);
        }
    }
}

} // namespace
