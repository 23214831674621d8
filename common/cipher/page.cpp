/*
 * Masks a page in place and moves bytes between it and a flat buffer in row order.
 */
#include "cipher/page.h"

void unpat(line* page, std::int16_t wide, std::int16_t high) {
    patcells(wide, high, [page](int i, int j, std::uint8_t m) { page[i][j] ^= m; });
}

void putrows(line* page, int wide, const std::uint8_t* rows, int n) {
    int i = 0;
    int j = 0;
    for (int p = 0; p < n; p++) {
        page[i][j] = rows[p];
        if (++i == wide) {
            // With wide 3, rows[4] lands in page[1][1].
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
        // n need not be a multiple of wide; the last row may stop partway.
        if (++i == wide) {
            i = 0;
            j++;
        }
    }
}
