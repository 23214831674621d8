#include "cipher/page.h"

void unpat(line* page, std::int16_t wide, std::int16_t high) {
    std::int16_t k = pat_seed;
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            k = static_cast<std::int16_t>((k + pat_step) % pat_mod);
            page[i][j] ^= static_cast<std::uint8_t>(k & 0xFF);
        }
    }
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
