#include "cipher/display.h"

#include "cipher/kernels.h"

std::size_t showbuf(const line* page, std::int16_t wide, std::int16_t high, unsigned char* buf) {
    std::size_t n = 0;
    buf[n++] = '\n';
    buf[n++] = '\n';
    for (int j = 0; j < high; j++) {
        buf[n++] = '\n';
        for (int i = 0; i < wide; i++) {
            buf[n++] = showcell(page[i][j]);
        }
    }
    return n;
}

std::size_t showrows(const std::uint8_t* rows, std::int16_t wide, std::int16_t high,
                     unsigned char* buf) {
    // Two newlines, then row j at first + j * stride: its newline, then its
    // cells, which the kernels write for all rows at once.
    const std::ptrdiff_t stride = wide + 1;
    unsigned char* first = buf + 2;
    buf[0] = '\n';
    buf[1] = '\n';
    for (int j = 0; j < high; j++) {
        first[j * stride] = '\n';
    }
    kernels().showcells(first + 1, stride, rows, wide, high);
    return showsize(wide, high);
}
