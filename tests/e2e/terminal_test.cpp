// The password typed at a real terminal: not echoed from the moment the
// prompt shows, and echo back on after the program ends, normally, by an
// abort in the dialogue or by a signal at the prompt; an existing dst left as
// it was by every end at the prompt.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include "io/messages.h"
#include "run.h"
#include "testutil.h"

namespace {

// Why the Windows programs skip these tests: a Windows program gets a console,
// not a terminal, and wine gives it none here; its console is checked by the
// tests of the platform layer (the typed text) and by reading.
const char nottyreason[] =
    "a pseudo-terminal is no console of Windows, and wine gives the program none";

// A program running on the slave side of a pseudo-terminal. The test keeps the
// slave open too, so that the terminal's own echo can be probed after the end.
struct terminal {
    int master = -1;
    int slave = -1;
    pid_t pid = -1;
    std::string seen; // everything the terminal has shown

    // Starts prog; with ignorehup, as nohup starts it, with SIGHUP ignored;
    // with an outfd, with its standard output there instead of the terminal.
    terminal(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
             bool ignorehup = false, int outfd = -1) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty");
        }
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid = fork();
        if (pid < 0) {
            std::system_error e(errno, std::generic_category(), "fork");
            close(master);
            close(slave);
            throw e;
        }
        if (pid == 0) {
            close(master);
            int s = dup(slave);
            if (chdir(cwd.c_str()) != 0 || login_tty(s) != 0) {
                _exit(126);
            }
            if (outfd >= 0 && dup2(outfd, 1) != 1) {
                _exit(126);
            }
            closefrom(3);
            if (ignorehup) {
                std::signal(SIGHUP, SIG_IGN);
            }
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
    }

    ~terminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        close(slave);
    }

    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Reads what the terminal shows until text appears; false after 20 s.
    bool waitfor(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !readsome(100)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
            }
        }
        return true;
    }

    // Reads once, waiting at most ms milliseconds; false when nothing came.
    bool readsome(int ms) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        seen.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    void type(const std::string& s) {
        ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    // Waits for the program to end; its status, or minus its signal.
    int wait() {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0) {
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "waitpid");
            }
        }
        pid = -1;
        while (readsome(50)) {
        }
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    }

    // Types a probe with nobody reading: true when the terminal echoes it.
    bool echoes() {
        std::size_t before = seen.size();
        type("probe");
        for (int n = 0; n < 20 && seen.find("probe", before) == std::string::npos; n++) {
            readsome(50);
        }
        return seen.find("probe", before) != std::string::npos;
    }
};

TEST(Terminal, PasswordIsNotEchoedAndEchoReturnsAfterTheRun) {
    if (windowsprograms()) {
        GTEST_SKIP() << nottyreason;
    }
    scratch s;
    s.put("a", randstring(300, 1));
    terminal t(encryptbin(), {"a", "b"}, s.dir);
    ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
    t.type("hunter2hunter2\n");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.seen.find("hunter2"), std::string::npos) << "password echoed";
    EXPECT_NE(t.seen.find("Finished block number 1"), std::string::npos);
    EXPECT_TRUE(t.echoes());
}

// Guards against echo going off only after the prompt is out, when keys typed
// at once are echoed: standard output is a full pipe, so the program stops in
// the write of its prompt, and echo must already be off then.
TEST(Terminal, EchoIsOffBeforeThePromptIsWritten) {
    if (windowsprograms()) {
        GTEST_SKIP() << nottyreason;
    }
    for (bool enc : {true, false}) {
        SCOPED_TRACE(enc ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", enc ? randstring(300, 4) : "2,24,9,");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        char fill[4096] = {};
        while (write(out[1], fill, sizeof fill) > 0) {
        }
        while (write(out[1], fill, 1) > 0) {
        }
        fcntl(out[1], F_SETFL, 0);
        terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir, false, out[1]);
        close(out[1]);
        bool off = false;
        for (int n = 0; n < 250 && !off; n++) {
            termios tio{};
            ASSERT_EQ(tcgetattr(t.slave, &tio), 0);
            off = (tio.c_lflag & ECHO) == 0;
            if (!off) {
                usleep(20000);
            }
        }
        EXPECT_TRUE(off) << "echo on while the prompt waits to be written";
        std::string shown;
        std::thread drain([&] {
            char buf[4096];
            for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
                shown.append(buf, static_cast<std::size_t>(n));
            }
        });
        t.type("correct horse battery\n");
        EXPECT_EQ(t.wait(), 0);
        drain.join();
        close(out[0]);
        EXPECT_NE(shown.find(msg_prompt), std::string::npos);
    }
}

// The bytes and mode of a dst that exists before the run.
const std::string olddst = "precious bytes that were here before";

TEST(Terminal, EchoReturnsWhenASignalEndsTheRunAtThePrompt) {
    if (windowsprograms()) {
        GTEST_SKIP() << nottyreason;
    }
    struct sigcase {
        const char* name;
        std::string keys; // typed at the prompt; empty: the signal is sent
        int sig;
    };
    const sigcase cases[] = {
        {.name = "Ctrl-C", .keys = "\x03", .sig = SIGINT},
        {.name = "SIGTERM", .keys = "", .sig = SIGTERM},
        {.name = "SIGHUP", .keys = "", .sig = SIGHUP},
    };
    for (const sigcase& c : cases) {
        for (bool enc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (enc ? ", encrypt" : ", decrypt"));
            scratch s;
            s.put("a", enc ? randstring(300, 2) : "2,24,9,");
            s.put("b", olddst);
            ASSERT_EQ(chmod(s.path("b").c_str(), 0640), 0);
            terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir);
            ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
            // Guards against echo going off only after the prompt: typed at once, not shown.
            EXPECT_FALSE(t.echoes()) << "echo still on when the prompt shows";
            if (c.keys.empty()) {
                kill(t.pid, c.sig);
            } else {
                t.type(c.keys);
            }
            EXPECT_EQ(t.wait(), -c.sig);
            EXPECT_TRUE(t.echoes()) << "echo left off";
            EXPECT_EQ(s.get("b"), olddst) << "an existing dst changed before the run committed";
            struct stat st {};
            ASSERT_EQ(stat(s.path("b").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640U);
        }
    }
}

// Guards against a path out of the dialogue that leaves echo off.
TEST(Terminal, EchoReturnsAfterEachAbortAtThePrompt) {
    if (windowsprograms()) {
        GTEST_SKIP() << nottyreason;
    }
    struct abortcase {
        const char* name;
        std::string keys;
        const char* message;
    };
    const abortcase cases[] = {
        {.name = "password too long", .keys = std::string(101, 'x') + "\n", .message = msg_toolong},
        {.name = "end of input (Ctrl-D)", .keys = "\x04", .message = msg_nopassword},
        {.name = "short password, then Ctrl-D", .keys = "short\n", .message = msg_nopassword},
    };
    for (const abortcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", "2,24,9,");
        terminal t(decryptbin(), {"a", "b"}, s.dir);
        ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
        t.type(c.keys);
        if (c.keys == "short\n") {
            ASSERT_TRUE(t.waitfor(msg_insecure3));
            ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
            t.type("\x04");
        }
        EXPECT_EQ(t.wait(), 1);
        EXPECT_NE(t.seen.find(c.message), std::string::npos);
        EXPECT_EQ(t.seen.find("xxxx"), std::string::npos) << "password echoed";
        EXPECT_TRUE(t.echoes()) << "echo left off";
    }
}

// Guards against the dialogue taking over a signal that the program was
// started with ignored: under nohup, a hang-up at the prompt changes nothing.
TEST(Terminal, AnIgnoredHangUpStaysIgnoredAtThePrompt) {
    if (windowsprograms()) {
        GTEST_SKIP() << nottyreason;
    }
    scratch s;
    s.put("a", randstring(300, 3));
    terminal t(encryptbin(), {"a", "b"}, s.dir, true);
    ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
    kill(t.pid, SIGHUP);
    t.type("correct horse battery\n");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.seen.find("correct horse"), std::string::npos) << "password echoed";
    EXPECT_NE(t.seen.find("Finished block number 1"), std::string::npos);
    EXPECT_TRUE(t.echoes());
}

} // namespace
