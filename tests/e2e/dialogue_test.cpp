// The password dialogue of both programs as real runs, its standard input a
// pipe or closed: the lines it takes and rejects, what it leaves in the pipe,
// and no standard input at all. The dialogue on a terminal is in
// terminal_test.cpp; the line rules of a password, in-process, in
// tests/unit/password_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

TEST(EncryptConsole, PasswordDialogue) {
    const std::string a200 = randstring(200, 4);
    struct dcase {
        const char* name;
        std::string input;
        int rejected;
        bool tail;
    };
    // clang-format off
    const dcase cases[] = {
        {.name = "nine bytes rejected, ten accepted",
         .input = "123456789\n0123456789\n", .rejected = 1, .tail = false},
        {.name = "empty lines rejected",
         .input = "\n\nabcdefghijkl\n", .rejected = 2, .tail = false},
        {.name = "CR LF line of ten bytes",
         .input = "0123456789\r\n", .rejected = 0, .tail = false},
        {.name = "as long as the width: no warning",
         .input = std::string(24, 'w') + "\n", .rejected = 0, .tail = false},
        {.name = "longer than the width: warning",
         .input = std::string(25, 'w') + "\n", .rejected = 0, .tail = true},
        {.name = "100 bytes accepted",
         .input = std::string(100, 'h') + "\n", .rejected = 0, .tail = true},
        {.name = "NUL ends the password: 9 bytes then",
         .input = std::string("123456789\0abc\n0123456789\n", 25), .rejected = 1, .tail = false},
        {.name = "last line without a line feed",
         .input = "abcdefghijk", .rejected = 0, .tail = false},
        // A reading in text mode, as Windows does unless told otherwise,
        // would end the input at the byte 26: the five bytes before it would
        // be rejected, and with nothing before it there would be no password.
        {.name = "a byte 26 inside the password",
         .input = "01234\x1a" "56789\n", .rejected = 0, .tail = false},
        {.name = "a byte 26 starting the password",
         .input = "\x1a" "0123456789\n", .rejected = 0, .tail = false},
    };
    // clang-format on
    for (const dcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", a200);
        runresult r = runprog(encryptbin(), {"a", "b"}, c.input, s.dir);
        EXPECT_EQ(r.status, 0);
        std::string want = startup(200, 24, 9, 200) + dialogue(c.rejected, c.tail);
        EXPECT_EQ(r.out.substr(0, want.size()), want);
        EXPECT_EQ(r.out.size(), want.size() + 2 + (std::size_t{9} * 25) + progress(1).size());
    }
}

// Guards against a buffered standard input, which would take bytes behind the
// password line from a pipe that the next command reads on, and against a
// run that ends in the dialogue taking the rest of a pipe with it: only a
// terminal's typed keys are thrown away there.
TEST(StandardInput, NothingBehindThePasswordLineIsTaken) {
    const std::string plain = randstring(500, 5);
    const std::string enc = encryptrun(plain, pw);
    const std::string rest = "REST of the input\n";
    struct pipecase {
        const char* name;
        std::string input;
        std::string left; // what the next command reads
        int status;       // the program's
    };
    const pipecase cases[] = {
        {.name = "password accepted", .input = pw + rest, .left = rest, .status = 0},
        {.name = "password too long",
         .input = std::string(101, 'A') + "tail of the line\n" + rest,
         .left = "tail of the line\n" + rest,
         .status = 1},
    };
    for (const pipecase& c : cases) {
        for (bool encside : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (encside ? ", encrypt" : ", decrypt"));
            scratch s;
            s.put("a", encside ? plain : enc);
            runresult r = runprog("/bin/sh",
                                  {"-c", "\"$0\" a b > log; echo $? > status; cat",
                                   encside ? encryptbin() : decryptbin()},
                                  c.input, s.dir);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.left);
            EXPECT_EQ(s.get("status"), std::to_string(c.status) + "\n");
            if (c.status == 0) {
                EXPECT_NE(s.get("log").find("Finished block number 1"), std::string::npos);
            }
        }
    }
}

// A run with no standard input, descriptor 0 closed.
struct closedcase {
    const char* name;
    bool encrypt;
    std::string src;
    std::string out;
    std::vector<fileafter> after;
};

// Guards against src taking descriptor 0 and its bytes being read as the
// password: with standard input closed, each program finds the end of input
// at its prompt.
TEST(StandardInput, ClosedIsTheEndOfInput) {
    const std::string plain = awkwardbytes(200, 2);
    // clang-format off
    const closedcase cases[] = {
        {.name = "encrypt", .encrypt = true, .src = plain,
         .out = startup(200, 24, 9, 200) + msg_prompt + "\n" + msgline(msg_nopassword),
         .after = {{"a", plain}, {"b", "2,24,9,"}}},
        {.name = "decrypt", .encrypt = false, .src = encryptrun(randstring(100000, 3), pw),
         .out = std::string(msg_prompt) + "\n" + msgline(msg_nopassword),
         .after = {{"b", ""}}},
    };
    // clang-format on
    for (const closedcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.src);
        runopts closed;
        closed.in = streamof(stdstream::closed);
        runresult r =
            runprog(c.encrypt ? encryptbin() : decryptbin(), {"a", "b"}, "", s.dir, closed);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 1);
        for (const fileafter& f : c.after) {
            EXPECT_TRUE(s.get(f.name) == f.bytes) << f.name << " differs";
        }
    }
}

} // namespace
