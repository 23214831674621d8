#include "container/number.h"

#include <cstdint>

// The white space that formatted input skips: space and tab to carriage return.
static bool isspace8(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool isdigit8(int c) {
    return c >= '0' && c <= '9';
}

field getnum(std::FILE* in, long* value) {
    constexpr long toolarge = 99999;
    int c = std::getc(in);
    while (isspace8(c)) {
        c = std::getc(in);
    }
    bool minus = false;
    if (c == '+' || c == '-') {
        minus = c == '-';
        c = std::getc(in);
    }
    if (c == EOF) {
        return field::end;
    }
    if (!isdigit8(c)) {
        std::ungetc(c, in);
        return field::bad;
    }
    long v = 0;
    while (isdigit8(c)) {
        if (v < toolarge) {
            v = v * 10 + (c - '0');
        }
        c = std::getc(in);
    }
    if (v > INT16_MAX) {
        v = toolarge;
    }
    *value = minus ? -v : v;
    if (c == ',' || c == EOF) {
        return field::got;
    }
    std::ungetc(c, in);
    return field::bad;
}
