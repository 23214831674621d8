#include "key/dialogue.h"

#include <cstdio>
#include <cstdlib>

#include "io/messages.h"
#include "key/keyline.h"
#include "key/readpass.h"
#include "platform/platform.h"

// The key line to wipe when the program ends.
static std::uint8_t* secret = nullptr;

static void wipesecret() {
    if (secret != nullptr) {
        wipe(secret, keylen);
    }
}

// Ends the run inside the dialogue with a message and status 1.
[[noreturn]] static void abort_dialogue(const char* msg) {
    std::puts(msg);
    std::exit(1);
}

void getcode(std::uint8_t* code, std::int16_t wide) {
    if (secret == nullptr) {
        std::atexit(wipesecret);
    }
    secret = code;
    // Unbuffered, so that no copy of the password stays in a stream buffer and
    // nothing behind the password line is taken from standard input.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    int clen = 0;
    for (;;) {
        std::puts(msg_prompt);
        std::fflush(stdout);
        echo_off();
        clen = readpass(stdin, code);
        echo_on();
        if (clen < 0) {
            abort_dialogue(msg_nopassword);
        }
        if (clen > keylen) {
            abort_dialogue(msg_toolong);
        }
        if (clen >= minpass) {
            break;
        }
        std::puts(msg_insecure1);
        std::puts(msg_insecure2);
        std::puts(msg_insecure3);
    }
    for (int n = 0; n < 25; n++) {
        std::puts(msg_blank);
    }
    if (clen > wide) {
        std::puts(msg_tail);
    }
    extendkey(code, clen);
}
