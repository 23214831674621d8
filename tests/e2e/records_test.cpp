// decrypt as a real process: header checks, the record loop, files cut short
// or damaged, and every failure with what it leaves behind.
#include <filesystem>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

TEST(DecryptCli, FailuresBeforeTheRecords) {
    const std::string usage = msgline(msg_usage_decrypt);
    const std::string enc = encryptrun(randstring(300, 1), pw);
    // clang-format off
    const clicase cases[] = {
        {.name = "no arguments", .files = {}, .args = {}, .input = "",
         .out = usage, .err = "", .status = 1, .after = {}},
        {.name = "one argument", .files = {{"a", enc}}, .args = {"a"}, .input = "",
         .out = usage, .err = "", .status = 1, .after = {{"a", enc}}},
        {.name = "three arguments", .files = {{"a", enc}}, .args = {"a", "b", "c"}, .input = "",
         .out = usage, .err = "", .status = 1, .after = {{"b", std::nullopt}}},
        {.name = "missing src", .files = {}, .args = {"nosuch", "b"}, .input = "",
         .out = "\nnosuch", .err = " : No such file or directory\n", .status = 1,
         .after = {{"b", std::nullopt}}},
        {.name = "dst in a missing folder", .files = {{"a", enc}}, .args = {"a", "no/b"},
         .input = "",
         .out = "\nno/b", .err = " : No such file or directory\n", .status = 1,
         .after = {{"a", enc}}},
        {.name = "same name", .files = {{"a", enc}}, .args = {"a", "a"}, .input = pw,
         .out = msgline(msg_samefile), .err = "", .status = 1, .after = {{"a", enc}}},
        {.name = "empty src", .files = {{"a", ""}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_version), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "version 1", .files = {{"a", "1,24,9,"}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_version), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "not a number", .files = {{"a", "hello"}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_version), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "width 1", .files = {{"a", "2,1,9,"}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "width 101", .files = {{"a", "2,101,9,"}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "height 0", .files = {{"a", "2,24,0,"}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "height missing", .files = {{"a", "2,24,"}}, .args = {"a", "b"}, .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "width without its comma", .files = {{"a", "2,24;9,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "width beyond 16 bits", .files = {{"a", "2,65560,9,"}}, .args = {"a", "b"},
         .input = pw,
         .out = msgline(msg_badheader), .err = "", .status = 1, .after = {{"b", ""}}},
        {.name = "header alone", .files = {{"a", "2,24,9,"}}, .args = {"a", "b"}, .input = pw,
         .out = dialogue(), .err = "", .status = 0, .after = {{"b", ""}}},
        {.name = "header alone, spaced", .files = {{"a", "2, 24, 9,\n"}}, .args = {"a", "b"},
         .input = pw,
         .out = dialogue(), .err = "", .status = 0, .after = {{"b", ""}}},
        {.name = "no password", .files = {{"a", enc}}, .args = {"a", "b"}, .input = "",
         .out = std::string(msg_prompt) + "\n" + msgline(msg_nopassword), .err = "", .status = 1,
         .after = {{"b", ""}}},
        {.name = "password too long", .files = {{"a", enc}}, .args = {"a", "b"},
         .input = std::string(150, 'p') + "\n",
         .out = std::string(msg_prompt) + "\n" + msgline(msg_toolong), .err = "", .status = 1,
         .after = {{"b", ""}}},
    };
    // clang-format on
    for (const clicase& c : cases) {
        checkcase(decryptbin(), c);
    }
}

TEST(DecryptRecords, CutShortDamagedAndOddCounts) {
    // 20000 bytes: three records of 91 x 74 = 6734 page bytes.
    const std::string src = randstring(20000, 2);
    const std::string enc = encryptrun(src, pw);
    const std::size_t head = 8;       // "2,91,74,"
    const std::size_t rec = 5 + 6734; // "6734," and the page
    const std::string first = src.substr(0, 6734);
    const std::string two = enc.substr(0, head + 2 * rec);
    const std::string one = enc.substr(0, head + rec);
    const std::string pages1 = dialogue() + progress(1);
    const std::string cut = pages1 + msgline(msg_truncated);
    const std::string bad = pages1 + msgline(msg_badcount);
    ASSERT_EQ(enc.size(), head + 3 * rec); // the last count is "6532,"
    // clang-format off
    const clicase cases[] = {
        {.name = "whole file", .files = {{"a", enc}}, .args = {"a", "b"}, .input = pw,
         .out = dialogue() + progressupto(3), .err = "", .status = 0, .after = {{"b", src}}},
        {.name = "line end after the last page", .files = {{"a", enc + "\r\n \t"}},
         .args = {"a", "b"}, .input = pw,
         .out = dialogue() + progressupto(3), .err = "", .status = 0, .after = {{"b", src}}},
        {.name = "cut at a record's end", .files = {{"a", one}}, .args = {"a", "b"}, .input = pw,
         .out = pages1, .err = "", .status = 0, .after = {{"b", first}}},
        {.name = "cut inside the second page",
         .files = {{"a", two.substr(0, head + rec + 5 + 100)}}, .args = {"a", "b"}, .input = pw,
         .out = cut, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "cut one byte before the second page ends",
         .files = {{"a", two.substr(0, two.size() - 1)}}, .args = {"a", "b"}, .input = pw,
         .out = cut, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "cut right after the second count", .files = {{"a", one + "6734,"}},
         .args = {"a", "b"}, .input = pw,
         .out = cut, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "cut inside the second count", .files = {{"a", one + "67"}}, .args = {"a", "b"},
         .input = pw,
         .out = cut, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "a count field longer than a slot, then the second page cut short",
         .files = {{"a", one + std::string(500000, '0') + "6734," + enc.substr(one.size() + 5, 100)}},
         .args = {"a", "b"}, .input = pw,
         .out = cut, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "count not a number", .files = {{"a", one + "x734," + enc.substr(one.size() + 5)}},
         .args = {"a", "b"}, .input = pw,
         .out = bad, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "count not followed by its comma",
         .files = {{"a", one + "6734;" + enc.substr(one.size() + 5)}}, .args = {"a", "b"},
         .input = pw,
         .out = bad, .err = "", .status = 1, .after = {{"b", first}}},
        {.name = "count with a sign, leading zeros and white space",
         .files = {{"a", one + " \n+06734," + enc.substr(one.size() + 5)}}, .args = {"a", "b"},
         .input = pw,
         .out = dialogue() + progressupto(3), .err = "", .status = 0, .after = {{"b", src}}},
    };
    // clang-format on
    for (const clicase& c : cases) {
        checkcase(decryptbin(), c);
    }
}

TEST(DecryptRecords, CountsOutsideThePageSize) {
    // Records never written by encrypt: a count above the page writes the whole
    // page, a count of 0 or less writes nothing but still reports the block.
    const std::string page(216, 'q');
    struct oddcase {
        std::string count;
        std::size_t written;
    };
    const oddcase cases[] = {
        {.count = "300", .written = 216}, {.count = "99999", .written = 216},
        {.count = "0", .written = 0},     {.count = "-5", .written = 0},
        {.count = "216", .written = 216},
    };
    for (const oddcase& c : cases) {
        SCOPED_TRACE(c.count);
        scratch s;
        s.put("a", "2,24,9," + c.count + "," + page + "10," + page);
        runresult r = runprog(decryptbin(), {"a", "b"}, pw, s.dir);
        EXPECT_EQ(r.out, dialogue() + progressupto(2));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(s.get("b").size(), c.written + 10);
    }
}

TEST(DecryptErrors, StandardInputClosed) {
    // Guards against the input file taking descriptor 0 and being read as the password.
    const std::string enc = encryptrun(randstring(100000, 3), pw);
    scratch s;
    s.put("a", enc);
    runresult r = runprog(decryptbin(), {"a", "b"}, "", s.dir, stdinmode::closed);
    EXPECT_EQ(r.out, std::string(msg_prompt) + "\n" + msgline(msg_nopassword));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(s.get("b"), "");
}

} // namespace
