// decrypt as a real process: header checks, the record loop, files cut short
// or damaged, and every failure with what it leaves behind.
#include <filesystem>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "io/messages.h"
#include "run.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

// Encrypts src under pw in a scratch folder and returns the encrypted bytes.
std::string encrypted(const std::string& src) {
    // A nonfatal EXPECT is needed because this helper returns a value and ASSERT needs a void
    // function, so a failed run is reported and the caller still gets whatever b holds.
    scratch s;
    s.put("a", src);
    runresult r = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return s.get("b");
}

std::string line(const char* msg) {
    return std::string(msg) + "\n";
}

// The rows follow the order of decrypt's checks: arguments, opening src and dst, same file,
// version, width and height, password. An argument error leaves no dst behind, while a refused
// header leaves an empty one. Width 65560 is 65536 + 24, so a reader that wrapped to 16 bits would
// take it for a valid 24. A header with no records after it is a complete file: it ends with
// status 0, an empty dst and no progress line.
TEST(DecryptCli, FailuresBeforeTheRecords) {
    const std::string usage = line(msg_usage_decrypt);
    const std::string enc = encrypted(randstring(300, 1));
    // clang-format off
    const clicase cases[] = {
        {"no arguments", {}, {}, "", usage, "", 1, {}},
        {"one argument", {{"a", enc}}, {"a"}, "", usage, "", 1, {{"a", enc}}},
        {"three arguments", {{"a", enc}}, {"a", "b", "c"}, "", usage, "", 1,
         {{"b", std::nullopt}}},
        {"missing src", {}, {"nosuch", "b"}, "", "\nnosuch", " : No such file or directory\n", 1,
         {{"b", std::nullopt}}},
        {"dst in a missing folder", {{"a", enc}}, {"a", "no/b"}, "", "\nno/b",
         " : No such file or directory\n", 1, {{"a", enc}}},
        {"same name", {{"a", enc}}, {"a", "a"}, pw, line(msg_samefile), "", 1, {{"a", enc}}},
        {"empty src", {{"a", ""}}, {"a", "b"}, pw, line(msg_version), "", 1, {{"b", ""}}},
        {"version 1", {{"a", "1,24,9,"}}, {"a", "b"}, pw, line(msg_version), "", 1, {{"b", ""}}},
        {"not a number", {{"a", "hello"}}, {"a", "b"}, pw, line(msg_version), "", 1,
         {{"b", ""}}},
        {"width 1", {{"a", "2,1,9,"}}, {"a", "b"}, pw, line(msg_badheader), "", 1, {{"b", ""}}},
        {"width 101", {{"a", "2,101,9,"}}, {"a", "b"}, pw, line(msg_badheader), "", 1,
         {{"b", ""}}},
        {"height 0", {{"a", "2,24,0,"}}, {"a", "b"}, pw, line(msg_badheader), "", 1, {{"b", ""}}},
        {"height missing", {{"a", "2,24,"}}, {"a", "b"}, pw, line(msg_badheader), "", 1,
         {{"b", ""}}},
        {"width without its comma", {{"a", "2,24;9,"}}, {"a", "b"}, pw, line(msg_badheader), "",
         1, {{"b", ""}}},
        {"width beyond 16 bits", {{"a", "2,65560,9,"}}, {"a", "b"}, pw, line(msg_badheader), "",
         1, {{"b", ""}}},
        {"header alone", {{"a", "2,24,9,"}}, {"a", "b"}, pw, dialogue(), "", 0, {{"b", ""}}},
        {"header alone, spaced", {{"a", "2, 24, 9,\n"}}, {"a", "b"}, pw, dialogue(), "", 0,
         {{"b", ""}}},
        {"no password", {{"a", enc}}, {"a", "b"}, "",
         std::string(msg_prompt) + "\n" + line(msg_nopassword), "", 1, {{"b", ""}}},
        {"password too long", {{"a", enc}}, {"a", "b"}, std::string(150, 'p') + "\n",
         std::string(msg_prompt) + "\n" + line(msg_toolong), "", 1, {{"b", ""}}},
    };
    // clang-format on
    for (const clicase& c : cases) {
        checkcase(decryptbin(), c);
    }
}

TEST(DecryptRecords, CutShortDamagedAndOddCounts) {
    // 20000 bytes: three records of 91 x 74 = 6734 page bytes.
    const std::string src = randstring(20000, 2);
    // 20000 bytes split into 6734 + 6734 + 6532, so all three counts have four digits and all
    // three records have the same length.
    const std::string enc = encrypted(src);
    const std::size_t head = 8;       // "2,91,74,"
    const std::size_t rec = 5 + 6734; // "6734," and the page
    const std::string first = src.substr(0, 6734);
    // Ends exactly where the second record does, at 8 + 2 * 6739 = 13486. The damaged inputs below
    // are cut from this string or built on the one after it.
    const std::string two = enc.substr(0, head + 2 * rec);
    const std::string one = enc.substr(0, head + rec);
    // The first record is intact in the damaged rows, so its progress line comes before the error
    // message and its 6734 bytes stay in dst.
    const std::string pages1 = dialogue() + progress(1);
    const std::string cut = pages1 + line(msg_truncated);
    const std::string bad = pages1 + line(msg_badcount);
    // Fatal, because the cases cut at offsets computed from head and rec and would test other
    // places if the layout differed.
    ASSERT_EQ(enc.size(), head + 3 * rec); // the last count is "6532,"
    // clang-format off
    const clicase cases[] = {
        {"whole file", {{"a", enc}}, {"a", "b"}, pw, dialogue() + progressupto(3), "", 0,
         {{"b", src}}},
        {"line end after the last page", {{"a", enc + "\r\n \t"}}, {"a", "b"}, pw,
         dialogue() + progressupto(3), "", 0, {{"b", src}}},
        {"cut at a record's end", {{"a", one}}, {"a", "b"}, pw, pages1, "", 0, {{"b", first}}},
        {"cut inside the second page", {{"a", two.substr(0, head + rec + 5 + 100)}}, {"a", "b"},
         pw, cut, "", 1, {{"b", first}}},
        {"cut one byte before the second page ends", {{"a", two.substr(0, two.size() - 1)}},
         {"a", "b"}, pw, cut, "", 1, {{"b", first}}},
        {"cut right after the second count", {{"a", one + "6734,"}}, {"a", "b"}, pw, cut, "", 1,
         {{"b", first}}},
        {"cut inside the second count", {{"a", one + "67"}}, {"a", "b"}, pw, cut, "", 1,
         {{"b", first}}},
        {"count not a number", {{"a", one + "x734," + enc.substr(one.size() + 5)}}, {"a", "b"},
         pw, bad, "", 1, {{"b", first}}},
        {"count not followed by its comma", {{"a", one + "6734;" + enc.substr(one.size() + 5)}},
         {"a", "b"}, pw, bad, "", 1, {{"b", first}}},
        {"count with a sign, leading zeros and white space",
         {{"a", one + " \n+06734," + enc.substr(one.size() + 5)}}, {"a", "b"}, pw,
         dialogue() + progressupto(3), "", 0, {{"b", src}}},
    };
    // clang-format on
    for (const clicase& c : cases) {
        // The format has no end mark, so a file cut at a record's end passes as a shorter whole
        // file with status 0. A count cut to "67" is reported as truncated, not as a bad count.
        // The rows with an altered count skip the five characters of the real one and keep every
        // page byte, so only the count can cause the result.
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
    // 216 is the full page of 24 x 9, the largest count that is taken as it stands.
    const oddcase cases[] = {{"300", 216}, {"99999", 216}, {"0", 0}, {"-5", 0}, {"216", 216}};
    for (const oddcase& c : cases) {
        SCOPED_TRACE(c.count);
        scratch s;
        // The second record, with a count of 10, shows that the first page is read over its full
        // 216 bytes whatever its count says; otherwise the next count would be looked for in the
        // wrong place.
        s.put("a", "2,24,9," + c.count + "," + page + "10," + page);
        runresult r = runprog(decryptbin(), {"a", "b"}, pw, s.dir);
        EXPECT_EQ(r.out, dialogue() + progressupto(2));
        EXPECT_EQ(r.status, 0);
        // Only the length is compared, since the pages of 'q' were never encrypted from a known
        // text. Count 300 gives 216 + 10 = 226 bytes, and -5 gives 0 + 10.
        EXPECT_EQ(s.get("b").size(), c.written + 10);
    }
}

TEST(DecryptErrors, ReadAndWriteFailures) {
    const std::string enc = encrypted(randstring(100000, 3));
    {
        SCOPED_TRACE("dst cannot take the bytes");
        scratch s;
        s.put("a", enc);
        // /dev/full is a Linux device that can be opened but fails each write with "No space left
        // on device", so the error appears only once output is written.
        runresult r = runprog(decryptbin(), {"a", "/dev/full"}, pw, s.dir);
        EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
        // A failed write ends with 255, apart from the 1 of the other failures here.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(s.get("a"), enc);
    }
    {
        SCOPED_TRACE("src is a folder");
        scratch s;
        std::filesystem::create_directory(s.path("d"));
        runresult r = runprog(decryptbin(), {"d", "b"}, pw, s.dir);
        // A folder can be opened for reading on POSIX but not read. The header is read before the
        // password is asked for, so not even the prompt is printed.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "d: Is a directory\n");
        EXPECT_EQ(r.status, 1);
    }
    {
        // Guards against the input file taking descriptor 0 and being read as the password.
        SCOPED_TRACE("standard input closed");
        scratch s;
        s.put("a", enc);
        runresult r = runprog(decryptbin(), {"a", "b"}, "", s.dir, stdinmode::closed);
        EXPECT_EQ(r.out, std::string(msg_prompt) + "\n" + line(msg_nopassword));
        EXPECT_EQ(r.status, 1);
        // dst is already open when the prompt appears, but decrypt has written nothing to it yet.
        EXPECT_EQ(s.get("b"), "");
    }
}

} // namespace
