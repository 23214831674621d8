#include "cipher/shuffle.h"

// Each odd row of the transposed working page is XORed with the even row
// before it. The pass is its own inverse: the rows it reads are left unchanged.
static void mix(line* page2, int wide, int high) {
    for (int j = 1; j < high; j += 2) {
        const std::uint8_t* mix1 = page2[j - 1];
        std::uint8_t* mix2 = page2[j];
        for (int i = 0; i < wide; i++) {
            mix2[i] ^= mix1[i];
        }
    }
}

void shuffle_rounds(line* page1, const std::uint8_t* code, std::int16_t wide, std::int16_t high) {
    line page2[maxhigh];
    for (int k = 0; k < rounds; k++) {
        // Line step: line i rotates toward its start by code[i] positions and
        // becomes column i of the working page.
        for (int i = 0; i < wide; i++) {
            const std::uint8_t* oldline = page1[i];
            int from = code[i] % high;
            for (int j = 0; j < high; j++) {
                page2[j][i] = oldline[from];
                if (++from == high) {
                    from = 0;
                }
            }
        }
        if (k < mixrounds) {
            mix(page2, wide, high);
        }
        // Row step: row j rotates toward line 0 by (j mod (wide - 1)) + 1.
        int shift = 1;
        for (int j = 0; j < high; j++) {
            const std::uint8_t* oldline = page2[j];
            int from = shift;
            for (int i = 0; i < wide; i++) {
                page1[i][j] = oldline[from];
                if (++from == wide) {
                    from = 0;
                }
            }
            if (++shift == wide) {
                shift = 1;
            }
        }
    }
}

void unshuffle(line* page1, const std::uint8_t* code, std::int16_t wide, std::int16_t high) {
    line page2[maxhigh];
    for (int k = 0; k < rounds; k++) {
        // Row step back: row j rotates away from line 0 by its forward shift,
        // which is a rotation toward line 0 by wide minus that shift.
        int fwd = 1;
        for (int j = 0; j < high; j++) {
            std::uint8_t* newline = page2[j];
            int from = wide - fwd;
            for (int i = 0; i < wide; i++) {
                newline[i] = page1[from][j];
                if (++from == wide) {
                    from = 0;
                }
            }
            if (++fwd == wide) {
                fwd = 1;
            }
        }
        if (k >= rounds - mixrounds) {
            mix(page2, wide, high);
        }
        // Line step back: column i of the working page returns to line i,
        // rotated back by code[i] positions.
        for (int i = 0; i < wide; i++) {
            std::uint8_t* newline = page1[i];
            int to = code[i] % high;
            for (int j = 0; j < high; j++) {
                newline[to] = page2[j][i];
                if (++to == high) {
                    to = 0;
                }
            }
        }
    }
}
