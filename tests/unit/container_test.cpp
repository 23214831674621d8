// Writing and reading the pieces of the encrypted file.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cipher/page.h"
#include "container/header.h"
#include "container/number.h"
#include "container/record.h"
#include "testutil.h"

namespace {

struct numcase {
    std::string input;
    field want;
    long value; // the value stored; -777 when nothing may be stored
    int next;   // the next byte left in the stream, or EOF
};

TEST(Getnum, RulesOfFormattedInput) {
    const numcase cases[] = {
        {"200,", field::got, 200, EOF},
        {"200,x", field::got, 200, 'x'},
        {" \t\n\v\f\r200,7", field::got, 200, '7'},
        {"+200,", field::got, 200, EOF},
        {"-5,", field::got, -5, EOF},
        {"0200,", field::got, 200, EOF},
        {"200", field::got, 200, EOF}, // digits at the end of the file still count
        {"", field::end, -777, EOF},
        {"  \n ", field::end, -777, EOF},
        {"-", field::end, -777, EOF},
        {"x1,", field::bad, -777, 'x'},
        {"-x", field::bad, -777, 'x'}, // the sign stays consumed
        {",", field::bad, -777, ','},
        {"200x", field::bad, 200, 'x'},
        {"200 ,", field::bad, 200, ' '},      // no white space before the comma
        {"\240200,", field::bad, -777, 0xa0}, // high bytes are not white space
        {"\2051,", field::bad, -777, 0x85},
        {"99999999999999999999,", field::got, 99999, EOF},
        {"32767,", field::got, 32767, EOF},
        {"32768,", field::got, 99999, EOF},
    };
    for (const numcase& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\"");
        memstream m(c.input);
        long v = -777;
        EXPECT_EQ(getnum(&m.s, &v), c.want);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(ingetc(&m.s), c.next);
    }
}

struct headcase {
    std::string input;
    header want;
    int wide;
    int high;
};

TEST(Getheader, VersionAndGeometry) {
    const headcase cases[] = {
        {"2,24,9,", header::ok, 24, 9},
        {"2, 24, 9,", header::ok, 24, 9},
        {"2,24,9", header::ok, 24, 9},
        {"2,2,1,", header::ok, 2, 1},
        {"2,100,100,", header::ok, 100, 100},
        {"", header::incompatible, 0, 0},
        {"1,24,9,", header::incompatible, 0, 0},
        {"3", header::incompatible, 0, 0},
        {"x,24,9,", header::incompatible, 0, 0},
        {"65538,24,9,", header::incompatible, 0, 0}, // not taken as 2 by its low bits
        {"2", header::damaged, 0, 0},
        {"2x24,9,", header::damaged, 0, 0},
        {"2,24,", header::damaged, 0, 0},
        {"2,24 9,", header::damaged, 0, 0},
        {"2,1,9,", header::damaged, 0, 0},
        {"2,101,9,", header::damaged, 0, 0},
        {"2,24,0,", header::damaged, 0, 0},
        {"2,24,101,", header::damaged, 0, 0},
        {"2,-24,9,", header::damaged, 0, 0},
        {"2,65560,9,", header::damaged, 0, 0},
    };
    for (const headcase& c : cases) {
        SCOPED_TRACE("header \"" + c.input + "\"");
        memstream m(c.input);
        std::int16_t wide = 0;
        std::int16_t high = 0;
        EXPECT_EQ(getheader(&m.s, &wide, &high), c.want);
        if (c.want == header::ok) {
            EXPECT_EQ(wide, c.wide);
            EXPECT_EQ(high, c.high);
        }
    }
}

TEST(Writer, HeaderAndCountText) {
    char head[headersize];
    std::string text(head, putheader(head, 24, 9));
    for (int count : {200, 10000}) {
        char field[countsize];
        text.append(field, putcount(field, count));
    }
    EXPECT_EQ(text, "2,24,9,200,10000,");
    EXPECT_EQ(putheader(head, 100, 100), std::size_t{10}); // the longest header fits
    EXPECT_LT(std::size_t{10}, headersize);
}

TEST(Rows, RowOrderMapsToLinesAndBack) {
    line page[100] = {};
    std::uint8_t rows[12];
    for (int p = 0; p < 12; p++) {
        rows[p] = static_cast<std::uint8_t>(p + 1);
    }
    putrows(page, 4, rows, 11);
    EXPECT_EQ(page[0][0], 1);
    EXPECT_EQ(page[3][0], 4);
    EXPECT_EQ(page[0][1], 5);
    EXPECT_EQ(page[2][2], 11);
    EXPECT_EQ(page[3][2], 0); // beyond n: untouched
    std::uint8_t back[12] = {};
    getrows(page, 4, back, 11);
    EXPECT_EQ(std::string(back, back + 11), std::string(rows, rows + 11));
}

struct recordcase {
    std::string input;
    recordread read;     // getrecord, and findrecord with no bytes to follow
    recordread withmore; // findrecord with more bytes to follow
    std::size_t at;      // on whole: where the page begins
    std::size_t keep;    // ... and its genuine bytes
};

// One record of a 3-cell page, read from a stream and found in memory at
// the end of the file or with more of it to follow.
TEST(Records, ReadFromAStreamAndFoundInMemory) {
    using r = recordread;
    const recordcase cases[] = {
        {"2,abc", r::whole, r::whole, 2, 2},
        {"2,abcX", r::whole, r::whole, 2, 2},
        {" +3,abc", r::whole, r::whole, 4, 3},
        {"9,abc", r::whole, r::whole, 2, 3},       // a count beyond the page: the whole page
        {"-4,abc", r::whole, r::whole, 3, 0},      // a negative count: no genuine byte
        {"1234567,abc", r::whole, r::whole, 8, 3}, // beyond 16 bits
        {"", r::end, r::partial, 0, 0},
        {" \n", r::end, r::partial, 0, 0},
        {"2,ab", r::cut, r::partial, 0, 0},
        {"2", r::cut, r::partial, 0, 0},
        {"2x", r::damaged, r::partial, 0, 0}, // the bytes behind may still be a page
        {"x,abc", r::damaged, r::damaged, 0, 0},
        {"2 ,abc", r::damaged, r::damaged, 0, 0},
    };
    for (const recordcase& c : cases) {
        SCOPED_TRACE(c.input);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.input.data());
        instream in{};
        inmemory(&in, bytes, c.input.size());
        unsigned char page[3] = {};
        std::size_t keep = 77;
        EXPECT_EQ(getrecord(&in, 3, page, &keep), c.read);
        if (c.read == r::whole) {
            EXPECT_EQ(keep, c.keep);
            EXPECT_EQ(std::string(page, page + 3), "abc");
            EXPECT_EQ(in.offset, static_cast<long long>(c.at + 3)); // nothing read beyond
        }
        for (bool more : {false, true}) {
            std::size_t at = 77;
            keep = 77;
            const recordread want = more ? c.withmore : c.read;
            EXPECT_EQ(findrecord(bytes, c.input.size(), 3, more, &at, &keep), want) << more;
            if (want == r::whole) {
                EXPECT_EQ(at, c.at);
                EXPECT_EQ(keep, c.keep);
            }
        }
    }
}

} // namespace
