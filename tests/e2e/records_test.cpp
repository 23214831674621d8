// decrypt's records as real runs: a file written by encrypt whole, cut short
// at the places that matter or damaged in a count, and counts that encrypt
// never writes. Every cut of a file, byte by byte, is in
// tests/fault/records_test.cpp (Cuts); the runs that end at the header are in
// console_test.cpp.
#include <filesystem>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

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

} // namespace
