// Files that a run must not take as its own: a src that another run is still
// writing, a dst that another run got hold of while this one opened it, a src
// or dst that is standard output or error, and a src that is no file of the
// kind the program reads. Each is refused before anything is written, every
// file as it was, or (the held dst) written whole.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"

namespace {

const std::string pw = "correct horse battery";
const std::string pwline = pw + "\n";

std::string line(const char* msg) {
    return std::string(msg) + "\n";
}

// The file name holds an encrypted file of want: decrypt restores it whole.
bool decryptsto(const scratch& s, const std::string& name, const std::string& want) {
    runresult r = runprog(decryptbin(), {name, ".check"}, pwline, s.dir);
    const bool ok = r.status == 0 && s.exists(".check") && s.get(".check") == want;
    std::filesystem::remove(s.path(".check"));
    return ok;
}

// The device that takes every byte and holds none, by the name the programs
// under test know it.
std::string nulldevice() {
    return windowsprograms() ? "NUL" : "/dev/null";
}

// A run that reads src (encrypt or decrypt of it) while another run writes
// it, into a new dst x and into an existing dst y: refused before the
// dialogue, nothing created, y as it was.
void expectsrcrefused(const scratch& s, const std::string& src) {
    const std::string old = "the old bytes of y";
    s.put("y", old);
    for (const std::string& prog : {encryptbin(), decryptbin()}) {
        SCOPED_TRACE(prog);
        for (const char* dst : {"x", "y"}) {
            SCOPED_TRACE(dst);
            runresult r = runprog(prog, {src, dst}, pwline, s.dir);
            EXPECT_TRUE(r.out == line(msg_srcbusy)) << r.out.substr(0, 200);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_FALSE(s.exists("x"));
        EXPECT_TRUE(s.get("y") == old) << "y changed";
    }
}

TEST(InUse, ASrcThatARunAtItsPromptWritesIsRefused) {
    // encrypt waits at its prompt, holding its new dst with the header in it.
    const std::string plain = awkwardbytes(30000, 81);
    scratch s;
    s.put("p", plain);
    runopts o;
    o.when = msg_prompt;
    o.holdinput = true;
    o.act = [&](pid_t) { expectsrcrefused(s, "d"); };
    runresult w = runprog(encryptbin(), {"p", "d"}, pwline, s.dir, o);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(decryptsto(s, "d", plain));
}

TEST(InUse, ASrcLockedOrWrittenByAStoppedRunIsRefused) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no signals to stop a run with, and its lock is not flock's";
    }
    const std::string plain = awkwardbytes(30000, 81);
    {
        SCOPED_TRACE("a process holding the lock that a writing run takes");
        scratch s;
        s.put("d", encryptrun(plain, pwline));
        const int fd = open(s.path("d").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        expectsrcrefused(s, "d");
        close(fd);
        // Once the writer has gone the same runs go on.
        runresult r = runprog(decryptbin(), {"d", "x"}, pwline, s.dir);
        EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
        EXPECT_TRUE(s.get("x") == plain);
    }

    {
        SCOPED_TRACE("encrypt of a large file, stopped in its block loop");
        const std::string large = awkwardbytes(8 << 20, 82);
        scratch s;
        s.put("p", large);
        runopts o;
        o.when = progress(1);
        o.act = [&](pid_t pid) {
            kill(pid, SIGSTOP);
            expectsrcrefused(s, "d");
            kill(pid, SIGCONT);
        };
        runresult w = runprog(encryptbin(), {"p", "d"}, pwline, s.dir, o);
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_TRUE(decryptsto(s, "d", large));
    }
}

TEST(InUse, RunsThatReadOneSrcAllGoOnAndNoneMayWriteIt) {
    const std::string plain = awkwardbytes(30000, 83);
    const std::string other = awkwardbytes(20000, 84);
    scratch s;
    const std::string enc = encryptrun(plain, pwline);
    s.put("e", enc);
    s.put("q", other);
    runresult second;
    runresult third;
    runresult writer;
    runopts o;
    o.when = msg_prompt;
    o.holdinput = true;
    o.act = [&](pid_t) {
        // The first decrypt of e waits at its prompt, sharing e.
        second = runprog(decryptbin(), {"e", "r2"}, pwline, s.dir);
        third = runprog(encryptbin(), {"e", "r3"}, pwline, s.dir);
        writer = runprog(encryptbin(), {"q", "e"}, pwline, s.dir);
    };
    runresult first = runprog(decryptbin(), {"e", "r1"}, pwline, s.dir, o);
    EXPECT_EQ(first.status, 0) << first.out.substr(0, 200);
    EXPECT_EQ(second.status, 0) << second.out.substr(0, 200);
    EXPECT_EQ(third.status, 0) << third.out.substr(0, 200);
    EXPECT_TRUE(s.get("r1") == plain);
    EXPECT_TRUE(s.get("r2") == plain);
    EXPECT_TRUE(decryptsto(s, "r3", enc));
    // A run into a file that others read would change it under them.
    EXPECT_TRUE(writer.out == line(msg_dstbusy)) << writer.out.substr(0, 200);
    EXPECT_EQ(writer.err, "");
    EXPECT_EQ(writer.status, 1);
    EXPECT_TRUE(s.get("e") == enc);
}

// The options of a run with its standard output and error where the shell
// would put them.
runopts streams(const stdstream& out, const stdstream& err) {
    runopts o;
    o.out = out;
    o.err = err;
    return o;
}

// Throws the system's error for a call that failed, named by what.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes bytes to fd and closes it; a reader that goes away ends it early.
void feed(int fd, std::string bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0 && errno != EINTR) {
            break;
        }
        at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
}

// A file expected after the run: its bytes, or absent.
struct leftfile {
    std::string name;
    std::optional<std::string> bytes;
};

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
    const std::string todst = line(msg_consoledst);
    const std::string tosrc = line(msg_consolesrc);
    struct refusedcase {
        const char* name;
        std::string dst; // the second argument
        stdstream out;
        stdstream err;
        std::string wantout;
        std::string wanterr;
        std::vector<leftfile> after; // a is src; b, where it is there, is dst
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
            for (const leftfile& f : c.after) {
                if (f.bytes) {
                    EXPECT_TRUE(s.get(f.name) == *f.bytes) << f.name << " changed";
                } else {
                    EXPECT_FALSE(s.exists(f.name)) << f.name << " was made";
                }
            }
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
                EXPECT_TRUE(decryptsto(s, "b", plain));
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

// The first block device that opens for reading, or empty when none does.
std::string blockdevice() {
    for (const char* name : {"/dev/loop0", "/dev/loop1", "/dev/ram0", "/dev/sda", "/dev/vda"}) {
        struct stat st {};
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        const bool block = fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
        if (fd >= 0) {
            close(fd);
        }
        if (block) {
            return name;
        }
    }
    return "";
}

TEST(SrcKinds, EncryptReadsARegularFileAndDecryptAStream) {
    const std::string plain = awkwardbytes(100000, 86);
    const std::string enc = encryptrun(plain, pwline);
    const std::string notfile = line(msg_srcnotfile);
    const std::string device = line(msg_srcdevice);
    enum srckind { fifo, pipeon3, stdinpipe, named };
    struct kindcase {
        const char* name;
        bool encrypts;
        srckind kind;
        std::string src; // the name, for a named one
        std::string wantout;
        int status;
        bool posixonly;
    };
    const std::string blk = blockdevice();
    const std::vector<kindcase> cases = {
        {"encrypt, a named pipe", true, fifo, "f", notfile, 1, true},
        {"encrypt, a pipe (/dev/stdin)", true, stdinpipe, "/dev/stdin", notfile, 1, true},
        {"encrypt, a pipe (/dev/fd/3)", true, pipeon3, "/dev/fd/3", notfile, 1, true},
        {"encrypt, /dev/zero", true, named, "/dev/zero", notfile, 1, true},
        {"encrypt, the null device", true, named, nulldevice(), notfile, 1, false},
        {"encrypt, a block device", true, named, blk, notfile, 1, true},
        {"decrypt, /dev/zero", false, named, "/dev/zero", device, 1, true},
        {"decrypt, the null device", false, named, nulldevice(), device, 1, false},
        {"decrypt, a block device", false, named, blk, device, 1, true},
        {"decrypt, a named pipe", false, fifo, "f", dialogue() + progressupto(11), 0, true},
        {"decrypt, a pipe (/dev/fd/3)", false, pipeon3, "/dev/fd/3", dialogue() + progressupto(11),
         0, true},
    };
    for (const kindcase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posixonly && windowsprograms()) {
            continue; // Windows has no named pipes by name, /dev or descriptors by name
        }
        if (c.src.empty()) {
            std::cout << c.name << ": skipped, no block device opens for reading here\n";
            continue;
        }
        scratch s;
        const std::string bytes = c.encrypts ? plain : enc;
        std::string input = pwline;
        runopts o;
        int on3[2] = {-1, -1}; // the pipe whose reading end the run gets as its descriptor 3
        std::thread writer;
        std::promise<void> opened; // the writer's open has returned
        if (c.kind == fifo) {
            ASSERT_EQ(mkfifo(s.path("f").c_str(), 0600), 0);
            writer = std::thread([&] {
                const int fd = open(s.path("f").c_str(), O_WRONLY | O_CLOEXEC);
                opened.set_value();
                if (fd >= 0) {
                    feed(fd, bytes);
                }
            });
        } else if (c.kind == pipeon3) {
            if (pipe2(on3, O_CLOEXEC) != 0) {
                fail("pipe");
            }
            o.fd3 = on3[0];
            writer = std::thread(feed, on3[1], bytes);
        } else if (c.kind == stdinpipe) {
            input = bytes;
        }
        runresult r =
            runprog(c.encrypts ? encryptbin() : decryptbin(), {c.src, "b"}, input, s.dir, o);
        if (c.kind == pipeon3) {
            // Once its reader has gone with the run, the writer ends.
            close(on3[0]);
            writer.join();
        } else if (writer.joinable()) {
            // encrypt does not wait for a writer, so the writer may not have
            // come to its open yet, or wait in it: a reader of the test's own,
            // held until that open has returned, lets it through, and once
            // that reader has gone the writer's writes fail.
            const int fd = open(s.path("f").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                fail("a reader of the named pipe"); // the writer would wait for ever
            }
            opened.get_future().wait();
            close(fd);
            writer.join();
        }
        EXPECT_EQ(r.out, c.wantout);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(s.get("b") == plain);
        } else {
            EXPECT_FALSE(s.exists("b")) << "dst was made";
        }
    }
}

#if defined(__linux__) && defined(PTRACE_GET_SYSCALL_INFO)
// Starts prog traced, in dir, standard input from the file .in there and its
// output into .out and .err, and lets it run up to the entry of its first
// call of flock for an exclusive lock: the hold of its dst, which it has
// opened by then. Returns the run, stopped there, or none when it ended first
// or cannot be traced here.
std::optional<startedrun> stopatthehold(const std::string& prog,
                                        const std::vector<std::string>& args,
                                        const std::string& dir) {
    runopts o;
    o.in = filestream(".in");
    o.out = filestream(".out", O_TRUNC);
    o.err = filestream(".err", O_TRUNC);
    o.traced = true;
    std::optional<startedrun> run;
    try {
        run.emplace(prog, args, "", dir, o);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::operation_not_permitted) {
            throw;
        }
        return std::nullopt; // ptrace is not allowed
    }
    const pid_t pid = run->pid;
    // It stops at its exec, before its first instruction.
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid || !WIFSTOPPED(ws)) {
        run->pid = -1; // it could not be traced, and has been reaped
        return std::nullopt;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int sig = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, sig) != 0) {
            return std::nullopt;
        }
        sig = 0;
        if (waitpid(pid, &ws, 0) != pid || !WIFSTOPPED(ws)) {
            run->pid = -1; // it ended, and has been reaped
            return std::nullopt;
        }
        if (WSTOPSIG(ws) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_flock &&
                (info.entry.args[1] & LOCK_EX) != 0) {
                return run;
            }
        } else if (ws >> 16 == 0) {
            sig = WSTOPSIG(ws); // a signal of its own, handed on
        }
    }
}

TEST(HeldDst, ARunHeldUpBetweenItsOpenAndItsHoldWritesDstWhole) {
    if (windowsprograms() || qemuprograms()) {
        GTEST_SKIP() << "the run is held up by tracing its system calls, which needs the "
                        "programs to run natively on Linux";
    }
    // Run A writes a dst much longer than run B's, from start to end, while B
    // is held up between its open of dst (a new, empty file then) and its
    // hold of it; then B goes on.
    const std::string plaina = awkwardbytes(300000, 87);
    const std::string plainb = awkwardbytes(5000, 88);
    const std::string encb = encryptrun(plainb, pwline);
    struct side {
        const char* name;
        std::string prog;
        std::string src;
    };
    const side sides[] = {{"encrypt", encryptbin(), plainb}, {"decrypt", decryptbin(), encb}};
    for (const side& b : sides) {
        SCOPED_TRACE(std::string("run B: ") + b.name);
        scratch s;
        s.put("pa", plaina);
        s.put("sb", b.src);
        s.put(".in", pwline);
        std::optional<startedrun> held = stopatthehold(b.prog, {"sb", "d"}, s.dir);
        if (!held) {
            GTEST_SKIP() << "a child cannot be traced here (ptrace is not allowed)";
        }
        ASSERT_TRUE(s.exists("d"));
        EXPECT_EQ(s.get("d"), "");
        runresult a = runprog(encryptbin(), {"pa", "d"}, pwline, s.dir);
        EXPECT_EQ(a.status, 0) << a.out.substr(0, 200);
        ASSERT_TRUE(decryptsto(s, "d", plaina));
        ASSERT_EQ(ptrace(PTRACE_DETACH, held->pid, nullptr, 0), 0);
        const runresult rb = held->finish();
        ASSERT_GE(rb.status, 0) << "ended by signal " << -rb.status;
        EXPECT_EQ(rb.status, 0) << s.get(".out").substr(0, 200);
        const std::string d = s.get("d");
        if (b.src == plainb) {
            EXPECT_TRUE(decryptsto(s, "d", plainb))
                << "dst is not B's output alone: " << d.size() << " bytes, B wrote " << encb.size()
                << " as its file";
        } else {
            EXPECT_TRUE(d == plainb) << "dst is not B's output alone: " << d.size()
                                     << " bytes for B's " << plainb.size();
        }
    }
}
#endif

} // namespace
