/*
 * Parses one decimal number from an instream byte by byte, putting back the byte that stopped it
 * unless that was the comma or the end.
 */
#include "container/number.h"

#include <cstdint>

// The white space that formatted input skips: space and tab to carriage return.
static bool isspace8(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool isdigit8(int c) {
    return c >= '0' && c <= '9';
}

field getnum(instream* in, long* value) {
    constexpr long toolarge = 99999;
    int c = ingetc(in);
    while (isspace8(c)) {
        c = ingetc(in);
    }
    bool minus = false;
    if (c == '+' || c == '-') {
        minus = c == '-';
        c = ingetc(in);
    }
    if (c < 0) {
        return field::end;
    }
    if (!isdigit8(c)) {
        inunget(in);
        return field::bad;
    }
    long v = 0;
    while (isdigit8(c)) {
        if (v < toolarge) {
            v = v * 10 + (c - '0');
        }
        c = ingetc(in);
    }
    // The test precedes the sign, so -32768 becomes -99999 just as 32768 becomes 99999.
    if (v > INT16_MAX) {
        v = toolarge;
    }
    *value = minus ? -v : v;
    if (c == ',' || c < 0) {
        return field::got;
    }
    inunget(in);
    return field::bad;
}
