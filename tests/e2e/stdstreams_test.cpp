// The standard streams as src or dst. A file that is standard output or
// error is never src or dst (> dst, >> dst, 2> dst, >> src, dst /dev/stdout);
// nor is the file of standard input, which the password is read from: a run
// whose src or dst it is would take a line of that file as the password, and
// encrypt a file under a key its user never typed, or restore noise over an
// existing dst, with status 0. Each is refused before anything is written,
// every file as it was; a device or a pipe as standard output runs as ever.
// The refusal with both output streams in the file at a terminal, and a
// device that is standard input and src or dst, are in terminal_test.cpp;
// the decision in the process in tests/unit/hold_test.cpp.
#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"

namespace {

const std::string pwline = "correct horse battery\n";

// The options of a run with its standard output and error where the shell
// would put them.
runopts streams(const stdstream& out, const stdstream& err) {
    runopts o;
    o.out = out;
    o.err = err;
    return o;
}

// Both programs, each with a src of 5000 bytes that it reads, and b, the
// dst, with old bytes in it.
struct consoleside {
    const char* name;
    std::string prog;
    std::string src;
};
const std::string consoleplain = awkwardbytes(5000, 85);
const std::string consoleold = "the old bytes of b";

std::vector<consoleside> consolesides() {
    return {{"encrypt", encryptbin(), consoleplain},
            {"decrypt", decryptbin(), encryptrun(consoleplain, pwline)}};
}

TEST(Console, AFileThatIsStandardOutputOrErrorIsNeverSrcOrDst) {
    if (windowsprograms()) {
        GTEST_SKIP() << "wine hands a standard stream that the shell sent into a file to a Windows "
                        "program as a character device, which is no file to compare (the hold "
                        "tests check the Windows programs' decision in the process)";
    }
    const std::string& old = consoleold;
    const stdstream pipe{};
    const stdstream tobtrunc = filestream("b", O_TRUNC);
    const stdstream tobappend = filestream("b", O_APPEND);
    const stdstream toaappend = filestream("a", O_APPEND);
    const stdstream both = streamof(stdstream::asout);
    const std::string todst = msgline(msg_consoledst);
    const std::string tosrc = msgline(msg_consolesrc);
    struct refusedcase {
        const char* name;
        std::string dst; // the second argument
        stdstream out;
        stdstream err;
        std::string wantout;
        std::string wanterr;
        std::vector<fileafter> after; // a is src; b, where it is there, is dst
    };
    const refusedcase cases[] = {
        {"> dst", "b", tobtrunc, pipe, "", todst, {{"b", ""}}},
        {">> dst", "b", tobappend, pipe, "", todst, {{"b", old}}},
        {"2> dst", "b", pipe, tobtrunc, todst, "", {{"b", ""}}},
        {"2>> dst", "b", pipe, tobappend, todst, "", {{"b", old}}},
        {">> dst 2>&1: the text goes nowhere", "b", tobappend, both, "", "", {{"b", old}}},
        {">> src, into a new dst", "c", toaappend, pipe, "", tosrc, {{"c", std::nullopt}}},
        {"2>> src", "b", pipe, toaappend, tosrc, "", {{"b", old}}},
        {"dst /dev/stdout, standard output a pipe", "/dev/stdout", pipe, pipe, "", todst, {}},
    };
    for (const consoleside& sd : consolesides()) {
        for (const refusedcase& c : cases) {
            SCOPED_TRACE(std::string(sd.name) + ", " + c.name);
            scratch s;
            s.put("a", sd.src);
            s.put("b", old);
            runresult r = runprog(sd.prog, {"a", c.dst}, pwline, s.dir, streams(c.out, c.err));
            EXPECT_EQ(r.out, c.wantout);
            EXPECT_EQ(r.err, c.wanterr);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(s.get("a") == sd.src) << "src changed";
            expectafter(s, c.after);
        }
    }
}

TEST(Console, ADeviceOrAPipeAsStandardOutputRunsAsEver) {
    // A device takes the text and keeps nothing of it: a terminal, /dev/null
    // and a pipe as standard output run as ever, and so does dst /dev/null
    // with standard output there too.
    const std::string& plain = consoleplain;
    const std::string& old = consoleold;
    const stdstream pipe{};
    const stdstream null = filestream("/dev/null");
    struct runscase {
        const char* name;
        std::string dst;
        stdstream out;
        stdstream err;
        bool posixonly;
    };
    const runscase runs[] = {
        {"standard output a pipe", "b", pipe, pipe, false},
        {"standard output the null device", "b", null, pipe, false},
        {"standard error the null device", "b", pipe, null, false},
        {"dst and standard output the null device", nulldevice(), null, pipe, false},
        {"standard output a terminal", "b", streamof(stdstream::terminal), pipe, true},
    };
    for (const consoleside& sd : consolesides()) {
        for (const runscase& c : runs) {
            SCOPED_TRACE(std::string(sd.name) + ", " + c.name);
            if (c.posixonly && windowsprograms()) {
                continue; // no pseudo-terminals for the Windows programs
            }
            scratch s;
            s.put("a", sd.src);
            s.put("b", old);
            runresult r = runprog(sd.prog, {"a", c.dst}, pwline, s.dir, streams(c.out, c.err));
            EXPECT_EQ(r.status, 0) << r.out.substr(0, 200) << r.err;
            EXPECT_EQ(r.err, "");
            const bool wrote = c.dst == "b";
            EXPECT_EQ(s.get("b") == old, !wrote);
            if (wrote && sd.src == plain) {
                EXPECT_TRUE(decryptsto(s, "b", plain, pwline));
            } else if (wrote) {
                EXPECT_TRUE(s.get("b") == plain);
            }
            if (c.out.how == stdstream::pipe && wrote && sd.src == plain) {
                const parsed p = parsefile(s.get("b"));
                EXPECT_EQ(r.out, startup(5000, 80, 63, 5000) + dialogue() + blocksshown(p));
            } else if (c.out.how == stdstream::pipe) {
                EXPECT_EQ(r.out, dialogue() + progressupto(1));
            }
        }
    }
}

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
    const std::string fromsrc = msgline(msg_stdinsrc);
    const std::string fromdst = msgline(msg_stdindst);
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
