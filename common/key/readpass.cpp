#include "key/readpass.h"

#include "key/keyline.h"

int readpass(instream* in, std::uint8_t* code) {
    int clen = 0;
    bool any = false;   // a byte of this line has been read
    bool ended = false; // a NUL byte has ended the password
    for (;;) {
        int c = ingetc(in);
        if (c < 0) {
            return any ? clen : -1;
        }
        any = true;
        if (c == '\n') {
            return clen;
        }
        if (ended || c == '\r') {
            continue;
        }
        if (c == '\0') {
            ended = true;
            continue;
        }
        if (clen == keylen) {
            return keylen + 1;
        }
        code[clen++] = static_cast<std::uint8_t>(c);
    }
}
