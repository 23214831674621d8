// Plain, literal versions of the page transforms, written for clarity rather
// than speed: the model that the programs' own transforms are checked against.
#pragma once

#include <cstdint>
#include <string>

#include "cipher/format.h"
#include "cipher/page.h"

// The pattern mask, with the generator stepped before every cell, line by line.
inline void model_unpat(line* page, int wide, int high) {
    int k = pat_seed;
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            k = (k + pat_step) % pat_mod;
            page[i][j] ^= static_cast<std::uint8_t>(k & 0xFF);
        }
    }
}

// The first nrounds forward rounds, each: line step, mixing pass in the first
// ten, row step.
inline void model_shuffle(line* page1, const std::uint8_t* code, int wide, int high,
                          int nrounds = 20) {
    line page2[100];
    for (int k = 0; k < nrounds; k++) {
        for (int i = 0; i < wide; i++) {
            for (int j = 0; j < high; j++) {
                page2[j][i] = page1[i][(j + code[i]) % high];
            }
        }
        if (k < 10) {
            for (int j = 1; j < high; j += 2) {
                for (int i = 0; i < wide; i++) {
                    page2[j][i] ^= page2[j - 1][i];
                }
            }
        }
        for (int j = 0; j < high; j++) {
            int shift = j % (wide - 1) + 1;
            for (int i = 0; i < wide; i++) {
                page1[i][j] = page2[j][(i + shift) % wide];
            }
        }
    }
}

// The 20 reverse rounds.
inline void model_unshuffle(line* page1, const std::uint8_t* code, int wide, int high) {
    line page2[100];
    for (int k = 0; k < 20; k++) {
        for (int j = 0; j < high; j++) {
            int shift = wide - j % (wide - 1) - 1;
            for (int i = 0; i < wide; i++) {
                page2[j][i] = page1[(i + shift) % wide][j];
            }
        }
        if (k >= 10) {
            for (int j = 1; j < high; j += 2) {
                for (int i = 0; i < wide; i++) {
                    page2[j][i] ^= page2[j - 1][i];
                }
            }
        }
        for (int i = 0; i < wide; i++) {
            for (int j = 0; j < high; j++) {
                page1[i][(j + code[i]) % high] = page2[j][i];
            }
        }
    }
}

// The page display as a string.
inline std::string model_show(const line* page, int wide, int high) {
    std::string s = "\n\n";
    for (int j = 0; j < high; j++) {
        s += '\n';
        for (int i = 0; i < wide; i++) {
            s += page[i][j] < 30 ? '*' : static_cast<char>(page[i][j]);
        }
    }
    return s;
}
