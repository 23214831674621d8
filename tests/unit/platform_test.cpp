// The platform layer on the system it is built for: files opened, sized and
// compared by name, sizes past 32 bits, names beyond ASCII, raw reads and
// writes, reads at places by several threads; and the text of the wide Windows interfaces
// (platform/utf16.h), which every system builds: conversions both ways, the command line's
// arguments and the keys typed at a console.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/utf16.h"
#include "testutil.h"

namespace {

// Text of UTF-16 units written as numbers, so that a table shows each unit.
std::u16string units(std::initializer_list<char16_t> u) {
    return {u};
}

// Each row is used in both directions, so it must be a pair that loses nothing on the way: utf8of
// of the wide text gives the bytes, and utf16of of the bytes gives the wide text back. Text that
// needs replacements belongs in the two tests below.
TEST(Utf16, WellFormedTextConvertsBothWays) {
    struct textcase {
        const char* name;
        std::u16string wide;
        std::string utf8;
    };
    // For the surrogate pair, U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give
    // 0xD83D and its lower ten, 0x200, give 0xDE00. The ASCII row passes a length because a string
    // built from the bare literal would stop at the NUL. The literal before "e" is split since a
    // \x escape takes in all the hex digits that follow, and would read \x9fe as one value.
    const textcase cases[] = {
        {"empty", u"", ""},
        {"ASCII with a NUL", units({u'a', 0, u'b'}), std::string("a\0b", 3)},
        {"two-byte forms", u"gr\u00fc\u00dfe",
         "gr\xc3\xbc\xc3\x9f"
         "e"},
        {"Cyrillic", u"\u0444\u0430\u0439\u043b", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"},
        {"three-byte forms at their ends", units({0x0800, 0xFFFF}), "\xe0\xa0\x80\xef\xbf\xbf"},
        {"a surrogate pair", units({0xD83D, 0xDE00}), "\xf0\x9f\x98\x80"},
        {"the last code point", units({0xDBFF, 0xDFFF}), "\xf4\x8f\xbf\xbf"},
        {"the first beyond 16 bits", units({0xD800, 0xDC00}), "\xf0\x90\x80\x80"},
        {"the last of one and two bytes", units({0x7F, 0x80, 0x7FF}), "\x7f\xc2\x80\xdf\xbf"},
    };
    for (const textcase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(utf8of(c.wide)), hex(c.utf8));
        EXPECT_TRUE(utf16of(c.utf8) == c.wide);
    }
}

// Checked in one direction only: once a lone surrogate has become U+FFFD, the bytes no longer tell
// which unit stood there, so converting back cannot restore the input.
TEST(Utf16, SurrogatesWithoutTheirPartnerBecomeReplacements) {
    const std::string fffd = "\xef\xbf\xbd";
    struct lonecase {
        const char* name;
        std::u16string wide;
        std::string utf8;
    };
    // A high surrogate is given up as soon as the next unit is not a low one, and that next unit
    // is then looked at afresh. In the last row the first 0xD83D becomes a replacement, while the
    // second still pairs with 0xDE00 to give U+1F600.
    const lonecase cases[] = {
        {"a high one at the end", units({u'a', 0xD83D}), "a" + fffd},
        {"a high one before a letter", units({0xD83D, u'a'}), fffd + "a"},
        {"a low one alone", units({0xDE00, u'a'}), fffd + "a"},
        {"a pair the wrong way round", units({0xDE00, 0xD83D}), fffd + fffd},
        {"two high ones, then a low one", units({0xD83D, 0xD83D, 0xDE00}),
         fffd + "\xf0\x9f\x98\x80"},
    };
    for (const lonecase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(utf8of(c.wide)), hex(c.utf8));
    }
}

// The number of replacements is part of what is checked. One bad sequence does not shrink to a
// single U+FFFD: the two bytes e2 82, cut off before their third, give two.
TEST(Utf16, EachByteOfAMalformedSequenceBecomesAReplacement) {
    const char16_t r = 0xFFFD;
    struct badcase {
        const char* name;
        std::string utf8;
        std::u16string wide;
    };
    // Several rows have well-formed lead and continuation bits and are refused for their value: c0
    // 80 would decode to 0, ed a0 80 to the surrogate 0xD800, and f4 90 80 80 to 0x110000, one
    // past the last code point.
    const badcase cases[] = {
        {"a stray continuation byte",
         "a\x80"
         "b",
         units({u'a', r, u'b'})},
        {"a lead byte before a letter",
         "\xc3"
         "a",
         units({r, u'a'})},
        {"cut short at the end", "\xe2\x82", units({r, r})},
        {"an overlong NUL", "\xc0\x80", units({r, r})},
        {"an overlong three-byte form", "\xe0\x80\x80", units({r, r, r})},
        {"an encoded surrogate", "\xed\xa0\x80", units({r, r, r})},
        {"past U+10FFFF", "\xf4\x90\x80\x80", units({r, r, r, r})},
        {"a byte that starts nothing", "\xf5\xff", units({r, r})},
    };
    for (const badcase& c : cases) {
        SCOPED_TRACE(c.name);
        // The message turns the result back into UTF-8, so a failure shows what the conversion
        // produced as narrow text.
        EXPECT_TRUE(utf16of(c.utf8) == c.wide) << utf8of(utf16of(c.utf8));
    }
}

// Backslashes matter only in a run right before a quote. An even run gives half as many and the
// quote then groups; an odd run gives half, rounded down, and a literal quote. So a, three
// backslashes, a quote and b become a\"b, while four backslashes leave two and open a quoted part.
// The program's name follows a simpler rule: its backslashes are all kept, and a quote after one
// still groups.
TEST(CommandLine, SplitAsTheRuntimeLibrarySplitsIt) {
    struct linecase {
        const char* name;
        std::u16string line;
        std::vector<std::u16string> args;
    };
    // clang-format off
    const linecase cases[] = {
        {"plain words", u"prog a b", {u"prog", u"a", u"b"}},
        {"runs of spaces and tabs, at both ends", u"prog \t a  \t\tb \t ", {u"prog", u"a", u"b"}},
        {"quotes group and are dropped", u"prog \"a b c\" d e", {u"prog", u"a b c", u"d", u"e"}},
        {"an escaped quote, a lone backslash", u"prog \"ab\\\"c\" \"\\\\\" d",
         {u"prog", u"ab\"c", u"\\", u"d"}},
        {"backslashes before no quote are plain", u"prog a\\\\\\b d\"e f\"g h",
         {u"prog", u"a\\\\\\b", u"de fg", u"h"}},
        {"an odd run before a quote", u"prog a\\\\\\\"b c d", {u"prog", u"a\\\"b", u"c", u"d"}},
        {"an even run before a quote", u"prog a\\\\\\\\\"b c\" d e",
         {u"prog", u"a\\\\b c", u"d", u"e"}},
        {"a pair of quotes inside quotes", u"prog a\"b\"\" c d", {u"prog", u"ab\"", u"c", u"d"}},
        {"an empty argument", u"prog \"\" x", {u"prog", u"", u"x"}},
        {"a quote left open", u"prog \"a b", {u"prog", u"a b"}},
        {"a trailing backslash", u"prog dir\\ x", {u"prog", u"dir\\", u"x"}},
        {"the name in quotes, with spaces", u"\"C:\\Program Files\\p.exe\" a",
         {u"C:\\Program Files\\p.exe", u"a"}},
        {"backslashes of the name stay before a quote", u"C:\\x\\\"y z\"\\p.exe a",
         {u"C:\\x\\y z\\p.exe", u"a"}},
        {"names beyond ASCII", u"prog gr\u00fc\u00dfe.bin \u0444\u0430\u0439\u043b.bin",
         {u"prog", u"gr\u00fc\u00dfe.bin", u"\u0444\u0430\u0439\u043b.bin"}},
        {"nothing but the name", u"prog", {u"prog"}},
        {"an empty line", u"", {u""}},
    };
    // clang-format on
    for (const linecase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> got = splitargs(c.line);
        // This has to be an ASSERT: the loop below indexes c.args by the size of got, and would
        // run past its end if more arguments came back than expected.
        ASSERT_EQ(got.size(), c.args.size());
        for (std::size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(utf8of(got[k]), utf8of(c.args[k])) << "argument " << k;
        }
    }
}

TEST(CommandLine, TheProgramGetsItsArgumentsAsUtf8) {
    // Whatever the system, the list ends with a null pointer after argc names.
    char name[] = "prog";
    // The array carries its own null pointer at argv[argc], as the argument list of main does.
    char* argv[] = {name, nullptr};
    int argc = 1;
    // The count goes in by address, so the checks below use argc as it stands after the call. They
    // ask for a non-empty first name, not for "prog", and so hold also if the list comes from
    // somewhere other than argv.
    char** got = utf8args(&argc, argv);
    ASSERT_GE(argc, 1);
    EXPECT_EQ(got[argc], nullptr);
    EXPECT_NE(std::string(got[0]), "");
}

// The keys arrive in pieces cut at arbitrary units, so what is pending must survive from one call
// to the next. Ctrl-Z ends the input only as the first unit of a line, and a line starts after LF:
// following a CR alone it is passed on as the byte 1a.
TEST(Typing, ConsoleKeysGiveTheBytesOfAPosixTerminal) {
    struct typedcase {
        const char* name;
        std::vector<std::u16string> pieces; // as the console hands them over
        std::string bytes;
        bool ended;
    };
    // clang-format off
    const typedcase cases[] = {
        {"a line", {u"hunter2hunter2\r\n"}, "hunter2hunter2\r\n", false},
        {"one unit at a time", {u"a", u"\u00fc", u"\r", u"\n"}, "a\xc3\xbc\r\n", false},
        {"beyond ASCII", {u"gr\u00fc\u00dfe \u0444\r\n"}, "gr\xc3\xbc\xc3\x9f" "e \xd1\x84\r\n",
         false},
        {"a surrogate pair split between pieces", {units({u'x', 0xD83D}), units({0xDE00, u'\n'})},
         "x\xf0\x9f\x98\x80\n", false},
        {"a high surrogate before a line end", {units({0xD83D, u'\r', u'\n'})},
         "\xef\xbf\xbd\r\n", false},
        {"Ctrl-Z starting the input ends it", {units({0x1A, u'\r', u'\n'}), u"more\r\n"}, "",
         true},
        {"Ctrl-Z starting a later line", {u"pass\r\n", units({0x1A, u'\r', u'\n'}), u"x"},
         "pass\r\n", true},
        {"Ctrl-Z inside a line is a byte", {units({u'a', 0x1A, u'b', u'\n'})}, "a\x1a" "b\n",
         false},
        {"after a line ending in CR alone", {units({u'a', u'\r', 0x1A})}, "a\r\x1a", false},
    };
    // clang-format on
    for (const typedcase& c : cases) {
        SCOPED_TRACE(c.name);
        // One state serves all the pieces of a case. It holds the high surrogate when a pair is
        // split between two pieces, and remembers the end of input, after which later pieces such
        // as "more" must add no bytes.
        typing t = typingstart;
        std::string got;
        for (const std::u16string& piece : c.pieces) {
            // A unit gives at most three UTF-8 bytes, since a surrogate pair makes four out of two
            // units. The further three leave room for the replacement of a high surrogate held
            // from the piece before. With 64 units that is 195 bytes, and the check on the next
            // line keeps pieces within that bound.
            unsigned char out[3 * 64 + 3];
            ASSERT_LE(piece.size(), 64U);
            std::size_t n = typedbytes(&t, piece.data(), piece.size(), out);
            got.append(reinterpret_cast<const char*>(out), n);
        }
        EXPECT_EQ(hex(got), hex(c.bytes));
        EXPECT_EQ(t.ended, c.ended);
    }
}

// A scratch folder in the temporary folder, removed with all in it.
struct folder {
    // Set before the constructor's body runs, which then creates the folder under this name.
    std::filesystem::path dir = tempname();
    folder() {
        std::filesystem::create_directory(dir);
    }
    // A copy would have the same path, and whichever of the two was destroyed first would remove
    // the folder under the other.
    folder(const folder&) = delete;
    folder& operator=(const folder&) = delete;
    ~folder() {
        // Passing ec selects the overloads that report an error instead of throwing, since an
        // exception that leaves a destructor ends the program. The value is not looked at:
        // cleaning up does not decide a test's result.
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
            // Write permission is added before the removal because one of the tests leaves a
            // read-only file behind, and Windows can refuse to delete such a file.
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(dir, ec);
    }
    // The UTF-8 name of an entry.
    std::string at(const std::string& name) const {
        // Going through std::u8string makes path take the bytes as UTF-8 on all systems. A path
        // built from a plain std::string would be read in the system's narrow encoding, which on
        // Windows need not be UTF-8.
        return utf8name(dir / std::filesystem::path(std::u8string(name.begin(), name.end())));
    }
};

// Writes bytes to a new file through the platform layer; its descriptor is
// closed after.
void putfile(const std::string& name, const std::string& b) {
    int err = 0;
    int fd = openwrite(name.c_str(), 0666, &err);
    // A failed ASSERT returns from this helper only, so the calling test carries on and can report
    // further failures that follow from this one.
    ASSERT_GE(fd, 0) << name << ": " << err;
    outpiece piece{b.data(), b.size()};
    EXPECT_EQ(writepieces(fd, &piece, 1, &err), b.size());
    EXPECT_EQ(closefile(fd), 0);
}

// All the bytes of a file, read through the platform layer.
std::string getfile(const std::string& name) {
    int err = 0;
    filestatus st{};
    int fd = openread(name.c_str(), &st, &err);
    // EXPECT, because ASSERT contains a plain return and does not compile in a function that
    // returns a value.
    EXPECT_GE(fd, 0) << name << ": " << err;
    std::string s;
    char buf[4096];
    // The loop stops at zero as well as at a negative result, so a read that fails midway shows up
    // in the caller's comparison as text that is too short.
    for (long n; (n = readsome(fd, buf, sizeof buf, &err)) > 0;) {
        s.append(buf, static_cast<std::size_t>(n));
    }
    closefile(fd);
    return s;
}

// Opening for writing must not truncate; emptying is a separate step. The order of checks shows
// this: the old bytes are still there after openwrite, gone after emptyfile, and the new ones are
// alone in the file after the write.
TEST(Files, AnExistingFileIsOpenedForWritingAsItIs) {
    folder f;
    struct writecase {
        const char* name;
        bool exists;
        std::string before;
        bool filled; // a regular file with bytes
    };
    const writecase cases[] = {
        {"a new file", false, "", false},
        {"an empty file", true, "", false},
        {"a file with bytes", true, "old bytes", true},
    };
    for (const writecase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = f.at(c.name);
        if (c.exists) {
            putfile(name, c.before);
        }
        int err = 0;
        int fd = openwrite(name.c_str(), 0666, &err);
        ASSERT_GE(fd, 0) << err;
        filestatus st{};
        EXPECT_EQ(statusof(fd, &st), 0);
        EXPECT_EQ(st.size > 0, c.filled);
        // getfile opens the name a second time while fd is still open. That descriptor has a
        // position of its own, so reading here does not move the place where fd will write.
        EXPECT_EQ(getfile(name), c.before) << "opening changed the file";
        EXPECT_EQ(emptyfile(fd), 0);
        EXPECT_EQ(getfile(name), "");
        outpiece piece{"new", 3};
        EXPECT_EQ(writepieces(fd, &piece, 1, &err), 3U);
        EXPECT_EQ(closefile(fd), 0);
        EXPECT_EQ(getfile(name), "new");
    }
}

TEST(Files, PiecesAreWrittenInOrderAndReadBackToTheEnd) {
    folder f;
    const std::string big = randstring(3 << 20, 7);
    // Empty pieces stand at the front and in the middle, where a writer could take a piece of no
    // bytes for the end of the list. The large one is 3,145,728 bytes, so the total must be
    // 3,145,731.
    const outpiece pieces[] = {{"", 0}, {"ab", 2}, {big.data(), big.size()}, {"", 0}, {"z", 1}};
    int err = 0;
    int fd = openwrite(f.at("out").c_str(), 0666, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writepieces(fd, pieces, 5, &err), 3 + big.size());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(closefile(fd), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random text, as
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(getfile(f.at("out")) == "ab" + big + "z");
}

// Guards against reads at places that take the file's position or another
// place than asked: a file read in pieces by several threads at once, each
// from the back, pieces that straddle the end, and places at and past it.
TEST(Files, AFileIsReadAtPlacesByThreadsAtOnce) {
    folder f;
    const std::string bytes = randstring((5 << 20) + 77, 11);
    putfile(f.at("src"), bytes);
    int err = 0;
    filestatus st{};
    const int fd = openread(f.at("src").c_str(), &st, &err);
    ASSERT_GE(fd, 0);
    // A read front to back first: on POSIX the reads at places leave the
    // position where it is.
    char front[10];
    ASSERT_EQ(readsome(fd, front, sizeof front, &err), 10);
    constexpr int threads = 4;
    constexpr std::size_t piece = 65536 + 13;
    // Rounded up so that the rest gets a piece too: 5,242,957 bytes in pieces of 65,549 make 80,
    // the last holding only 64,586.
    const std::size_t pieces = (bytes.size() + piece - 1) / piece;
    std::string got(bytes.size(), '\0');
    std::thread readers[threads];
    // The readers share this counter, so it is atomic. The text in got needs no lock, as the
    // threads fill separate stretches of it.
    std::atomic<int> errors{0};
    for (int t = 0; t < threads; t++) {
        readers[t] = std::thread([&, t] {
            // The test comes before the decrement, so k runs from pieces - 1 down to 0 without the
            // unsigned value wrapping inside the body.
            for (std::size_t k = pieces; k-- > 0;) {
                // Thread t takes the pieces whose number leaves t when divided by four, 20 pieces
                // each. Piece 79, the short one at the end, falls to thread 3 as its first read.
                if (k % threads != static_cast<std::size_t>(t)) {
                    continue;
                }
                const std::size_t at = k * piece;
                const std::size_t want = std::min(piece, bytes.size() - at);
                // Each read has its own error variable; sharing the outer err between threads
                // would be a data race.
                int e = 0;
                // Asked for more than is left: the last piece ends at the end.
                const long n =
                    readat(fd, got.data() + at, piece, static_cast<std::int64_t>(at), &e);
                if (n != static_cast<long>(want)) {
                    errors++;
                }
            }
        });
    }
    // All readers must be joined before got and errors are judged, and also because destroying a
    // thread that is still joinable terminates the program.
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(errors, 0) << "reads that did not give the bytes asked for";
    EXPECT_TRUE(got == bytes) << "bytes from another place than asked";
    char buf[16];
    // Reading at the end, one byte past it and 8 GiB past it must count as end of file and give 0,
    // not an error.
    for (std::size_t past : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 33}) {
        EXPECT_EQ(readat(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes.size() + past), &err),
                  0)
            << past << " bytes past the end";
    }
#ifndef _WIN32
    // The ten bytes read before the threads started left the position at 10, so this read must
    // return bytes 10 to 19 of the file.
    ASSERT_EQ(readsome(fd, buf, 10, &err), 10);
    EXPECT_EQ(std::string(buf, 10), bytes.substr(10, 10)) << "the position moved";
#endif
    closefile(fd);
}

TEST(Files, RefusalsGiveTheSystemsError) {
    folder f;
    putfile(f.at("file"), "x");
    int err = 0;
    filestatus st{};
    EXPECT_EQ(openread(f.at("nosuch").c_str(), &st, &err), -1);
    EXPECT_EQ(err, ENOENT);
    // Cleared so that the ENOENT left by the refusal above cannot pass for the result of the next
    // call.
    err = 0;
    EXPECT_EQ(openwrite(f.at("nodir/b").c_str(), 0666, &err), -1);
    EXPECT_EQ(err, ENOENT);
    // A folder is no file to read.
    err = 0;
    EXPECT_EQ(openread(utf8name(f.dir).c_str(), &st, &err), -1);
#ifdef _WIN32
    EXPECT_EQ(err, EACCES);
#else
    EXPECT_EQ(err, EISDIR);
#endif
}

TEST(Files, SizesPast32Bits) {
    folder f;
    // 5,000,000,000 bytes, of which 32 bits keep 705,032,704.
    const std::int64_t sizes[] = {0, 200, 4294967295LL, 4294967296LL, 5000000000LL};
    for (std::int64_t want : sizes) {
        SCOPED_TRACE(want);
        const std::string name = f.at("sparse");
        // All rounds use the same name. The first creates the file; the later ones leave its size
        // alone, as opening does not truncate and an empty piece adds nothing. It must exist
        // before resize_file, which then sets the size outright without the test writing
        // gigabytes.
        putfile(name, "");
        std::filesystem::resize_file(f.dir / "sparse", static_cast<std::uintmax_t>(want));
        int err = 0;
        filestatus st{};
        int fd = openread(name.c_str(), &st, &err);
        ASSERT_GE(fd, 0);
        // A size kept in 32 bits would fail at 4,294,967,296, which would come out as 0. The size
        // is checked both as openread fills it in and as statusof gives it for the open
        // descriptor.
        EXPECT_EQ(st.size, want);
        filestatus again{};
        EXPECT_EQ(statusof(fd, &again), 0);
        EXPECT_EQ(again.size, want);
        closefile(fd);
    }
}

TEST(Files, TheSameFileIsKnownByItsIdentity) {
    folder f;
    putfile(f.at("a"), "same bytes");
    putfile(f.at("b"), "same bytes");
    // Needed for the path sub/../a below: POSIX systems resolve a path step by step and refuse it
    // if sub does not exist.
    std::filesystem::create_directory(f.dir / "sub");
    int err = 0;
    filestatus st{};
    // The descriptor stays open until all cases are done, so the file that st describes is in use
    // throughout the comparisons.
    int fd = openread(f.at("a").c_str(), &st, &err);
    ASSERT_GE(fd, 0);
    struct samecase {
        const char* name;
        std::string path;
        bool same;
    };
    // Files a and b have equal content and size, so only a comparison of identity tells them
    // apart. A name that cannot be found must count as different.
    const samecase cases[] = {
        {"its name", f.at("a"), true},
        {"another path to it", f.at("sub/../a"), true},
        {"another file with the same bytes", f.at("b"), false},
        {"a name that does not exist", f.at("c"), false},
        {"its folder", utf8name(f.dir), false},
    };
    for (const samecase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesfile(c.path.c_str(), st), c.same);
    }
    closefile(fd);
}

TEST(Files, NamesBeyondAsciiAreTheNamesOnDisk) {
    // The names use UTF-8 forms of two, three and four bytes, and one has a space. The first is
    // split before "e" so that the letter is not read as part of the \x escape.
    const char* names[] = {"gr\xc3\xbc\xc3\x9f"
                           "e.bin",
                           "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.bin",
                           "\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e.txt", "\xf0\x9f\x98\x80.enc"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        // A new folder for each name, so that the listing below must hold exactly one entry.
        folder f;
        const std::string name = f.at(n);
        const std::string content = randstring(1000, 3);
        putfile(name, content);
        // The folder holds this one entry, under this very name.
        std::vector<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(f.dir)) {
            entries.push_back(utf8name(e.path().filename()));
        }
        ASSERT_EQ(entries.size(), 1U);
        // The listing comes from std::filesystem and not from the platform layer. Had openwrite
        // and openread both garbled the name in the same way, the file would still open, and only
        // this comparison would show it.
        EXPECT_EQ(hex(entries[0]), hex(std::string(n)));
        EXPECT_TRUE(getfile(name) == content);
        int err = 0;
        filestatus st{};
        int fd = openread(name.c_str(), &st, &err);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(st.size, 1000);
        EXPECT_TRUE(namesfile(name.c_str(), st));
        closefile(fd);
    }
}

TEST(Files, ANewFileWithoutWriteBitsIsReadOnly) {
    folder f;
    struct modecase {
        const char* name;
        unsigned mode;
        bool writable;
    };
    const modecase cases[] = {
        {"writable", 0644, true},
        {"read-only", 0444, false},
    };
    for (const modecase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = f.at(c.name);
        int err = 0;
        // The mode applies to later opens, not to the descriptor that creates the file. That is
        // why the write below must succeed even with 0444.
        int fd = openwrite(name.c_str(), c.mode, &err);
        ASSERT_GE(fd, 0);
        // A new file takes bytes whatever its mode.
        outpiece piece{"bytes", 5};
        EXPECT_EQ(writepieces(fd, &piece, 1, &err), 5U);
        EXPECT_EQ(closefile(fd), 0);
        EXPECT_EQ(getfile(name), "bytes");
        const auto perms = std::filesystem::status(f.dir / c.name).permissions();
        // Only the owner's write bit is compared, since a umask may clear bits for group and
        // others.
        EXPECT_EQ((perms & std::filesystem::perms::owner_write) != std::filesystem::perms::none,
                  c.writable);
        // And a file made from it gets the same.
        filestatus st{};
        fd = openread(name.c_str(), &st, &err);
        ASSERT_GE(fd, 0);
        // 0200 is the owner's write bit in the mode that openread reports, which has to agree with
        // the permissions seen through std::filesystem.
        EXPECT_EQ((st.mode & 0200U) != 0, c.writable);
        closefile(fd);
    }
}

TEST(Memory, PagesComeZeroedAndWipesClearThem) {
    const std::size_t n = std::size_t{5} << 20;
    auto* p = static_cast<unsigned char*>(allocpages(n));
    ASSERT_NE(p, nullptr);
    // Called before the zero check, so the pages must still read as zero after it. Its outcome is
    // not tested by itself.
    guardsecret(p, n);
    bool zero = true;
    // One byte in each 4096 is read and then set, 1280 places in the 5 MiB. Setting them gives
    // wipe something to clear; without it the count below would be 0 even if wipe did nothing.
    for (std::size_t k = 0; k < n; k += 4096) {
        zero = zero && p[k] == 0;
        p[k] = 0xA5;
    }
    EXPECT_TRUE(zero);
    wipe(p, n);
    std::size_t left = 0;
    // Here all the bytes are looked at, not one in 4096, so a wipe that stops short of the last
    // marked place is noticed.
    for (std::size_t k = 0; k < n; k++) {
        left += p[k] != 0 ? 1 : 0;
    }
    EXPECT_EQ(left, 0U);
    freepages(p, n);
}

TEST(System, ProcessorsAndTheTimeOfDay) {
    EXPECT_GE(usablecpus(), 1);
    daytime t{};
    gettime(&t);
    EXPECT_LT(t.ti_hour, 24);
    EXPECT_LT(t.ti_min, 60);
    // Below 61 and not 60, because a clock may report second 60 during a leap second.
    EXPECT_LT(t.ti_sec, 61);
    EXPECT_LT(t.ti_hund, 100);
}

} // namespace
