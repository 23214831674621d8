/*
 * Writes and reads the container's text fields through stdio and moves page bytes between row
 * order and the line arrays. getheader takes its three numbers from getnum in file order and
 * stores the geometry only once its checks pass. putrows and getrows walk the page alike, so with
 * equal wide and n one undoes the other.
 */
#include "container.h"

#include "format.h"

bool putheader(std::FILE* out, int wide, int high) {
    return std::fprintf(out, "%d,%d,%d,", file_vers, wide, high) > 0;
}

std::size_t putcount(char* buf, int count) {
    return static_cast<std::size_t>(std::snprintf(buf, countsize, "%d,", count));
}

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
        // Digits past the cap are still consumed but no longer added, so v stays at most 999989
        // (99998 * 10 + 9) and cannot overflow.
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

header getheader(std::FILE* in, std::int16_t* wide, std::int16_t* high) {
    long invers = 0;
    long w = 0;
    long h = 0;
    field f = getnum(in, &invers);
    // invers stays 0 when no digits were read, so a missing version ends here, while "2x" passes
    // and is damaged below.
    if (invers != file_vers) {
        return header::incompatible;
    }
    if (f != field::got || getnum(in, &w) != field::got || getnum(in, &h) != field::got) {
        return header::damaged;
    }
    if (w < minwide || w > maxwide || h < minhigh || h > maxhigh) {
        return header::damaged;
    }
    *wide = static_cast<std::int16_t>(w);
    *high = static_cast<std::int16_t>(h);
    return header::ok;
}

void putrows(line* page, int wide, const std::uint8_t* rows, int n) {
    int i = 0;
    int j = 0;
    for (int p = 0; p < n; p++) {
        page[i][j] = rows[p];
        if (++i == wide) {
            i = 0;
            j++;
        }
    }
}

void getrows(const line* page, int wide, std::uint8_t* rows, int n) {
    int i = 0;
    int j = 0;
    for (int p = 0; p < n; p++) {
        rows[p] = page[i][j];
        if (++i == wide) {
            i = 0;
            j++;
        }
    }
}
