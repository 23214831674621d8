// The password typed at a real terminal: not echoed, and echo back on after
// the program ends, normally or by a signal at the prompt.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <system_error>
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

    terminal(const std::string& prog, const std::vector<std::string>& args,
             const std::string& cwd) {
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
            closefrom(3);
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
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", "2,24,9,");
        terminal t(decryptbin(), {"a", "b"}, s.dir);
        // The prompt is out before echo goes off: wait until typing is silent.
        ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
        bool quiet = false;
        for (int n = 0; n < 100 && !quiet; n++) {
            quiet = !t.echoes();
        }
        ASSERT_TRUE(quiet) << "echo never went off";
        if (c.keys.empty()) {
            kill(t.pid, c.sig);
        } else {
            t.type(c.keys);
        }
        EXPECT_EQ(t.wait(), -c.sig);
        EXPECT_TRUE(t.echoes()) << "echo left off";
    }
}

} // namespace
