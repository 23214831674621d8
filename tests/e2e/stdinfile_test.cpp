// Standard input is where the password is read from: a run whose src or dst
// is the very file of standard input would take a line of that file as the
// password, and encrypt a file under a key its user never typed, or restore
// noise over an existing dst, with status 0. Such a run is refused.
#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"
#include "run/messages.h"

namespace {

const std::string pwline = "correct horse battery\n";

// Standard input of a run: the file name in the scratch folder, or, with an
// empty name, a pipe that carries bytes.
struct input {
    std::string name;
    std::string bytes;
};

// Runs prog with args in dir, standard input from in, standard output and
// error into the files .out and .err there; returns the status, with out and
// err empty (the files hold them).
runresult runfrom(const std::string& prog, const std::vector<std::string>& args, const input& in,
                  const std::string& dir) {
    runopts o;
    if (!in.name.empty()) {
        o.in = filestream(in.name);
    }
    o.out = filestream(".out", O_TRUNC);
    o.err = filestream(".err", O_TRUNC);
    return runprog(prog, args, in.bytes, dir, o);
}

TEST(StdinFile, ARunWhoseSrcOrDstIsStandardInputIsRefused) {
    if (windowsprograms()) {
        GTEST_SKIP() << "wine hands a standard stream that the shell took from a file to a "
                        "Windows program as a character device, which is no file to compare";
    }
    // Text with short lines: each of them would pass as a password.
    std::string plain;
    while (plain.size() < 5000) {
        plain += "a line of the user's notes\n";
    }
    const std::string enc = encryptrun(plain, pwline);
    const std::string old = "the old bytes of b\n";
    const std::string fromsrc = std::string(msg_stdinsrc) + "\n";
    const std::string fromdst = std::string(msg_stdindst) + "\n";
    struct side {
        const char* name;
        std::string prog;
        std::string src;
    };
    const side sides[] = {{"encrypt", encryptbin(), plain}, {"decrypt", decryptbin(), enc}};
    struct refusedcase {
        const char* name;
        std::string srcarg;
        std::string dst;
        input in;
        std::string wantout;
        bool decryptonly; // encrypt refuses a pipe as src before this
    };
    const refusedcase cases[] = {
        {"< src, a new dst", "a", "c", {"a", ""}, fromsrc, false},
        {"< src, an existing dst", "a", "b", {"a", ""}, fromsrc, false},
        {"src /dev/stdin, < a", "/dev/stdin", "b", {"a", ""}, fromsrc, false},
        {"src /dev/stdin, a pipe", "/dev/stdin", "b", {"", ""}, fromsrc, true},
        {"< dst", "a", "b", {"b", ""}, fromdst, false},
    };
    for (const side& sd : sides) {
        for (const refusedcase& c : cases) {
            SCOPED_TRACE(std::string(sd.name) + ", " + c.name);
            if (c.decryptonly && sd.src == plain) {
                continue;
            }
            scratch s;
            s.put("a", sd.src);
            s.put("b", old);
            input in = c.in;
            if (in.name.empty()) {
                in.bytes = sd.src;
            }
            runresult r = runfrom(sd.prog, {c.srcarg, c.dst}, in, s.dir);
            EXPECT_EQ(s.get(".out"), c.wantout);
            EXPECT_EQ(s.get(".err"), "");
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(s.get("a") == sd.src) << "src changed";
            EXPECT_EQ(s.get("b"), old) << "dst changed";
            EXPECT_FALSE(s.exists("c")) << "dst was made";
        }
    }
    // The password from a file of its own runs as ever.
    scratch s;
    s.put("a", plain);
    s.put("pw", pwline);
    runresult r = runfrom(encryptbin(), {"a", "b"}, {"pw", ""}, s.dir);
    EXPECT_EQ(r.status, 0) << s.get(".out").substr(0, 200);
    runresult back = runfrom(decryptbin(), {"b", "c"}, {"pw", ""}, s.dir);
    EXPECT_EQ(back.status, 0) << s.get(".out").substr(0, 200);
    EXPECT_TRUE(s.get("c") == plain);
}

} // namespace
