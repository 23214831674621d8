/*
 * Cycles through the unmasked password bytes: with clen 10, code[23] comes from code[3].
 */
#include "key/keyline.h"

void extendkey(std::uint8_t* code, int clen) {
    int from = 0;
    for (int i = clen; i < keylen; i++) {
        code[i] = code[from] ^ key_mask;
        if (++from == clen) {
            from = 0;
        }
    }
}
