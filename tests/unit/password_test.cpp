// The password line reader and the key line.
#include <cstdio>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "cipher/format.h"
#include "key/dialogue.h"
#include "key/keyline.h"
#include "key/readpass.h"
#include "keyatend.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

struct passcase {
    const char* name;
    std::string input;
    int clen;         // what readpass returns
    std::string pass; // the bytes stored, when clen is 0..100
    int next;         // the next byte left in the input, or EOF
};

TEST(Readpass, LineRules) {
    const std::string ten = "0123456789";
    const std::string hundred(100, 'p');
    const passcase cases[] = {
        {"line feed dropped", ten + "\nrest", 10, ten, 'r'},
        {"CR LF from a file", ten + "\r\n", 10, ten, EOF},
        {"every CR dropped", "a\rb\r\rc\n", 3, "abc", EOF},
        {"NUL ends the password, rest of line skipped", std::string("abc\0def\nx", 9), 3, "abc",
         'x'},
        {"last line without line feed", "abcdefghijk", 11, "abcdefghijk", EOF},
        {"empty line", "\nnext", 0, "", 'n'},
        {"empty input", "", -1, "", EOF},
        {"a lone CR is still a line", "\r", 0, "", EOF},
        {"exactly 100 bytes", hundred + "\n", 100, hundred, EOF},
        {"101 bytes stop at once", hundred + "xy\n", 101, "", 'y'},
        {"NUL at 101 keeps 100", hundred + std::string(1, '\0') + "zzz\n", 100, hundred, EOF},
        {"CRs do not count toward the limit", hundred + "\r\r\n", 100, hundred, EOF},
        {"high bytes are data", "\xff\xfe\x80 abcdefgh\n", 12, "\xff\xfe\x80 abcdefgh", EOF},
    };
    for (const passcase& c : cases) {
        SCOPED_TRACE(c.name);
        memstream m(c.input);
        // Guard bytes behind the key line catch any write past its end.
        std::uint8_t buf[keylen + 16];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(readpass(&m.s, buf), c.clen);
        if (c.clen >= 0 && c.clen <= keylen) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(c.clen)),
                      c.pass);
        }
        for (std::size_t i = keylen; i < sizeof buf; i++) {
            ASSERT_EQ(buf[i], 0xEE) << "written past the key line at " << i;
        }
        EXPECT_EQ(ingetc(&m.s), c.next);
    }
}

TEST(Readpass, VeryLongLineDoesNotOverflow) {
    memstream m(std::string(100000, 'q'));
    std::uint8_t buf[keylen + 16];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(readpass(&m.s, buf), keylen + 1);
    EXPECT_EQ(buf[keylen], 0xEE);
}

TEST(Extendkey, ExtensionBytesRepeatThePasswordUnderTheMask) {
    line code = {};
    const char pw[] = "abcdefghijkl"; // 12 bytes
    std::memcpy(code, pw, 12);
    extendkey(code, 12);
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(code[i], pw[i]);
    }
    for (int i = 12; i < keylen; i++) {
        ASSERT_EQ(code[i], pw[i % 12] ^ key_mask) << i;
    }
    EXPECT_EQ(code[99], 'd' ^ key_mask);

    line full;
    for (int i = 0; i < keylen; i++) {
        full[i] = static_cast<std::uint8_t>(i + 1);
    }
    line copy;
    std::memcpy(copy, full, sizeof copy);
    extendkey(full, keylen);
    EXPECT_EQ(0, std::memcmp(full, copy, sizeof full));
}

TEST(Wipe, ClearsEveryByte) {
    std::uint8_t b[37];
    std::memset(b, 0x5A, sizeof b);
    wipe(b, sizeof b);
    for (std::uint8_t c : b) {
        EXPECT_EQ(c, 0);
    }
}

} // namespace

namespace {

// Guards against a key line left in memory when the program ends: the
// dialogue runs in a child whose key line lies in memory shared with the
// test, which finds it wiped once the child has exited.
TEST(Getcode, TheKeyLineIsWipedWhenTheProgramEnds) {
#ifdef _WIN32
    GTEST_SKIP() << "the dialogue runs in a child made by fork, with memory shared by mmap, "
                    "which Windows has not";
#else
    keyatend k = keylineatend([](int) { std::exit(0); });
    ASSERT_TRUE(WIFEXITED(k.waitstatus) && WEXITSTATUS(k.waitstatus) == 0);
    EXPECT_EQ(k.witness, "correct horse battery");
    EXPECT_EQ(k.left, 0) << "bytes of the key line left at the end";
    EXPECT_FALSE(k.pastwiped) << "wiped past the key line";
#endif
}

} // namespace
