/*
 * Masks a page in place line by line, and renders it row by row, taking each displayed row across
 * the lines.
 */
#include "page.h"

#include <cstdio>

void unpat(line* page, std::int16_t wide, std::int16_t high) {
    std::int16_t k = pat_seed;
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            // k runs on from line to line, so high and the loop order decide which mask a cell
            // gets.
            k = static_cast<std::int16_t>((k + pat_step) % pat_mod);
            page[i][j] ^= static_cast<std::uint8_t>(k & 0xFF);
        }
    }
}

std::size_t showbuf(const line* page, std::int16_t wide, std::int16_t high, unsigned char* buf) {
    std::size_t n = 0;
    buf[n++] = '\n';
    buf[n++] = '\n';
    for (int j = 0; j < high; j++) {
        buf[n++] = '\n';
        for (int i = 0; i < wide; i++) {
            std::uint8_t c = page[i][j];
            // Byte 29 becomes '*', while 30 and above pass unchanged.
            buf[n++] = c < 30 ? '*' : c;
        }
    }
    return n;
}

void show(const line* page, std::int16_t wide, std::int16_t high) {
    unsigned char buf[maxshow];
    std::size_t n = showbuf(page, wide, high, buf);
    std::fwrite(buf, 1, n, stdout);
}
