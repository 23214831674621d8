#include "key/dialogue.h"

#include <cstdio>
#include <cstdlib>

#include "input/instream.h"
#include "key/keyline.h"
#include "key/readpass.h"
#include "platform/platform.h"
#include "run/exits.h"
#include "run/messages.h"

// The key line to wipe when the program ends.
static std::uint8_t* secret = nullptr;

static void wipesecret() {
    if (secret != nullptr) {
        wipe(secret, keylen);
    }
}

// A line of the dialogue on standard output, and on the terminal the password
// is typed at when standard output goes elsewhere.
static void say(const char* line) {
    std::puts(line);
    tellterminal(line);
}

void xgetcode(std::uint8_t* code, std::int16_t wide) {
    if (secret == nullptr) {
        std::atexit(wipesecret);
    }
    secret = code;
    guardsecret(code, keylen);
    // Standard input one byte at a time, so that no copy of the password
    // stays in a buffer and nothing behind the password line is taken from it;
    // a console's typed text comes as UTF-8 (readstdin).
    unsigned char one = 0;
    instream in{};
    insourced(&in, readstdin, nullptr, &one, 1);
    int clen = 0;
    for (;;) {
        // Echo goes off before the prompt shows, so that nothing typed at once is echoed.
        echo_off();
        say(msg_prompt);
        std::fflush(stdout);
        clen = readpass(&in, code);
        if (clen < 0 || clen > keylen) {
            // The run ends here: what else was typed must not reach the shell.
            discardinput();
        }
        echo_on();
        wipe(&one, sizeof one);
        if (clen < 0) {
            tellterminal(msg_nopassword);
            quit(msg_nopassword);
        }
        if (clen > keylen) {
            tellterminal(msg_toolong);
            quit(msg_toolong);
        }
        if (clen >= minpass) {
            break;
        }
        say(msg_insecure1);
        say(msg_insecure2);
        say(msg_insecure3);
    }
    for (int n = 0; n < 25; n++) {
        std::puts(msg_blank);
    }
    if (clen > wide) {
        std::puts(msg_tail);
    }
    extendkey(code, clen);
}
