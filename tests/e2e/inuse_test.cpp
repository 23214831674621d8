// Files that another run has: a src that another run is still writing
// (running at its prompt, stopped in its block loop, or a process with the
// writer's lock), a src that several runs read at once and none may write,
// and a dst that another run got hold of while this one opened it. Each
// refusal comes before anything is written, every file as it was, and the
// held dst is written whole. Two runs into one dst, the second while the
// first waits at its prompt or both at once, are in
// tests/fault/guard_test.cpp (Races).
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"
#include "run/messages.h"

namespace {

const std::string pwline = "correct horse battery\n";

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
            EXPECT_TRUE(r.out == msgline(msg_srcbusy)) << r.out.substr(0, 200);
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
    EXPECT_TRUE(decryptsto(s, "d", plain, pwline));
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
        EXPECT_TRUE(decryptsto(s, "d", large, pwline));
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
    EXPECT_TRUE(decryptsto(s, "r3", enc, pwline));
    // A run into a file that others read would change it under them.
    EXPECT_TRUE(writer.out == msgline(msg_dstbusy)) << writer.out.substr(0, 200);
    EXPECT_EQ(writer.err, "");
    EXPECT_EQ(writer.status, 1);
    EXPECT_TRUE(s.get("e") == enc);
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
        ASSERT_TRUE(decryptsto(s, "d", plaina, pwline));
        ASSERT_EQ(ptrace(PTRACE_DETACH, held->pid, nullptr, 0), 0);
        const runresult rb = held->finish();
        ASSERT_GE(rb.status, 0) << "ended by signal " << -rb.status;
        EXPECT_EQ(rb.status, 0) << s.get(".out").substr(0, 200);
        const std::string d = s.get("d");
        if (b.src == plainb) {
            EXPECT_TRUE(decryptsto(s, "d", plainb, pwline))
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
