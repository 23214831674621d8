// The password typed at a real terminal: not echoed from the moment the
// prompt shows, and echo back on after the program ends, normally, by an
// abort in the dialogue or by a signal at the prompt; an existing dst left as
// it was by every end at the prompt. And the standard streams at a terminal:
// a refusal shown there when both output streams go into the file, and a
// device (the terminal, /dev/null) that is standard input and dst no refusal.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

// Why the Windows programs skip these tests: a Windows program gets a console,
// not a terminal, and wine gives it none here; its console is checked by the
// tests of the platform layer (the typed text) and by the console tests of the
// Windows build (unit/console_test.cpp: the prompt, what is left typed, Ctrl-C).
const char nottyreason[] =
    "a pseudo-terminal is no console of Windows, and wine gives the program none";

// How a program is started on its terminal.
enum class startas {
    leader,     // as the leader of the terminal's session, whose controlling terminal it is
    job,        // as a job-control shell starts a job in the foreground (runasjob)
    background, // as such a shell starts a job with &, keeping the foreground itself
    detached,   // in a session of its own without a controlling terminal, the terminal on its
                // standard input, output and error all the same
};

// In the child that has taken the terminal: starts the program in a process
// group of its own, in the terminal's foreground or, in the background,
// leaving the foreground to itself, as a job-control shell does, and stays as
// that shell, telling the test through words[1] the job's pid and then each
// change of its state (a wait status) until it ends. A job in the background
// that stops is brought to the foreground and continued, as fg does, once the
// test writes a byte to orders[1].
[[noreturn]] void runasjob(const std::string& prog, char** argv, const int* words,
                           const int* orders, bool background) {
    close(words[0]);
    close(orders[1]);
    const pid_t job = fork();
    if (job < 0) {
        _exit(126);
    }
    if (job == 0) {
        std::signal(SIGTTOU, SIG_IGN);
        setpgid(0, 0);
        if (!background) {
            tcsetpgrp(0, getpid());
        }
        std::signal(SIGTTOU, SIG_DFL);
        closefrom(3);
        execv(prog.c_str(), argv);
        _exit(127);
    }
    setpgid(job, job);
    int word = job;
    if (write(words[1], &word, sizeof word) != sizeof word) {
        _exit(1);
    }
    for (;;) {
        while (waitpid(job, &word, WUNTRACED | WCONTINUED) < 0) {
            if (errno != EINTR) {
                _exit(1);
            }
        }
        if (write(words[1], &word, sizeof word) != sizeof word) {
            _exit(1);
        }
        if (WIFEXITED(word) || WIFSIGNALED(word)) {
            _exit(0);
        }
        char order = 0;
        if (background && WIFSTOPPED(word) && read(orders[0], &order, 1) == 1) {
            background = false;
            tcsetpgrp(0, job);
            kill(-job, SIGCONT);
        }
    }
}

// A program running on the slave side of a pseudo-terminal. The test keeps the
// slave open too, so that the terminal's own echo can be probed after the end.
struct terminal {
    int master = -1;
    int slave = -1;
    pid_t pid = -1;
    std::string seen; // everything the terminal has shown
    pid_t shell = -1; // as a job: the process that started it, as a shell would
    int report = -1;  // as a job: the shell's word on each change of the job
    int order = -1;   // as a job in the background: a byte here brings it to the foreground

    // Starts prog; with ignorehup, as nohup starts it, with SIGHUP ignored;
    // with an outfd, with its standard output there instead of the terminal,
    // or with an outname, on the file of that name opened once it has its
    // terminal; as the leader of the terminal's session unless told otherwise
    // (startas).
    terminal(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
             bool ignorehup = false, int outfd = -1, startas how = startas::leader,
             const char* outname = nullptr) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty");
        }
        const bool asjob = how == startas::job || how == startas::background;
        int words[2] = {-1, -1};
        int orders[2] = {-1, -1};
        if (asjob && (pipe(words) != 0 || pipe(orders) != 0)) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        std::vector<char*> argv = execargs(prog, args);
        pid = fork();
        if (pid < 0) {
            std::system_error e(errno, std::generic_category(), "fork");
            close(master);
            close(slave);
            throw e;
        }
        if (pid == 0) {
            close(master);
            if (how == startas::detached) {
                // The terminal was opened before, so the new session takes no
                // controlling terminal from it.
                if (chdir(cwd.c_str()) != 0 || setsid() < 0 || dup2(slave, 0) != 0 ||
                    dup2(slave, 1) != 1 || dup2(slave, 2) != 2) {
                    _exit(126);
                }
            } else {
                int s = dup(slave);
                if (chdir(cwd.c_str()) != 0 || login_tty(s) != 0) {
                    _exit(126);
                }
            }
            if (outfd >= 0 && dup2(outfd, 1) != 1) {
                _exit(126);
            }
            if (outname != nullptr) {
                const int named = open(outname, O_WRONLY);
                if (named < 0 || dup2(named, 1) != 1) {
                    _exit(126);
                }
            }
            if (asjob) {
                runasjob(prog, argv.data(), words, orders, how == startas::background);
            }
            closefrom(3);
            if (ignorehup) {
                std::signal(SIGHUP, SIG_IGN);
            }
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        if (asjob) {
            close(words[1]);
            close(orders[0]);
            report = words[0];
            order = orders[1];
            shell = pid;
            pid = -1;
            if (!heard(&pid, 20000)) {
                throw std::runtime_error("no job started");
            }
        }
    }

    ~terminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            if (shell < 0) {
                waitpid(pid, nullptr, 0);
            }
        }
        close(order); // a shell waiting for the order to bring the job back reads on
        if (shell > 0) {
            waitpid(shell, nullptr, 0);
        }
        close(report);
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
        if (shell > 0) {
            while (heard(&ws, 20000) && !WIFEXITED(ws) && !WIFSIGNALED(ws)) {
            }
            waitpid(shell, nullptr, 0);
            shell = -1;
            pid = -1;
            while (readsome(50)) {
            }
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? -WTERMSIG(ws) : 1000;
        }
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

    // Reads one word of the job's shell, waiting at most ms milliseconds.
    bool heard(int* word, int ms) const {
        pollfd p{report, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        return read(report, word, sizeof *word) == sizeof *word;
    }

    // Has the shell bring the stopped job that it started in the background to
    // the foreground and continue it, as fg does.
    void fg() const {
        ASSERT_EQ(write(order, "f", 1), 1);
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

// Makes a pipe whose writing end, out[1], is full, so that a program writing
// to it waits there until out[0] is read.
void fullpipe(int* out) {
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    while (write(out[1], fill, sizeof fill) > 0) {
    }
    while (write(out[1], fill, 1) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);
}

// Reads all that comes from a descriptor in a thread of its own, from start
// on until its end or an error (a terminal's master once its slave is closed
// by all). Made before the run whose output it takes, so that a test that
// gives up early ends the run, which ends the reading, before it is waited for.
struct drainer {
    std::string got;
    std::thread reader;
    drainer() = default;
    void start(int fd) {
        reader = std::thread([this, fd] {
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                got.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    // Waits for the end and gives what came.
    const std::string& all() {
        if (reader.joinable()) {
            reader.join();
        }
        return got;
    }
    ~drainer() {
        if (reader.joinable()) {
            reader.join();
        }
    }
    drainer(const drainer&) = delete;
    drainer& operator=(const drainer&) = delete;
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
        fullpipe(out);
        drainer shown;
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
        shown.start(out[0]);
        t.type("correct horse battery\n");
        EXPECT_EQ(t.wait(), 0);
        EXPECT_NE(shown.all().find(msg_prompt), std::string::npos);
        close(out[0]);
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

// What the dialogue leaves at the terminal: nothing typed for the shell to
// read after a run that ends at the prompt, echo off again after a stop, the
// terminal restored by every signal that ends the run, and the prompt on the
// terminal when standard output goes to a file.

// Why the Windows programs skip the tests below. Windows has neither signals
// nor stops; on a pseudo-terminal wine gives a program a console that reads
// the typed keys off the terminal itself, so that what the program leaves
// cannot be seen there, and that echoes keys typed before the program's first
// read. The console's flush, prompt and Ctrl-C are checked by the console
// tests of the Windows build, which type at a console by its input records.
const char nowinreason[] =
    "no signals or stops on Windows, and wine's console on a pseudo-terminal takes the keys itself";

// Whether the terminal's echo is off now.
bool echoisoff(const terminal& t) {
    termios tio{};
    return tcgetattr(t.slave, &tio) == 0 && (tio.c_lflag & ECHO) == 0;
}

// Waits until the terminal's echo is off; false after 20 s.
bool waitechooff(const terminal& t) {
    for (int n = 0; n < 1000; n++) {
        if (echoisoff(t)) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

// Takes what was typed at the terminal and not read by anyone, whole lines
// and a line being typed alike.
std::string pendinginput(const terminal& t) {
    termios tio{};
    if (tcgetattr(t.slave, &tio) != 0) {
        return "(no terminal)";
    }
    termios raw = tio;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(t.slave, TCSANOW, &raw);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(t.slave, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    tcsetattr(t.slave, TCSANOW, &tio);
    return got;
}

// Types keys while the program is stopped, so that it cannot read them, and
// waits until the terminal holds at least queued bytes of whole lines.
void typewhilestopped(terminal& t, const std::string& keys, int queued) {
    ASSERT_EQ(kill(t.pid, SIGSTOP), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(t.pid, &ws, WUNTRACED), t.pid);
    ASSERT_TRUE(WIFSTOPPED(ws));
    t.type(keys);
    int n = 0;
    for (int k = 0; k < 1000 && n < queued; k++) {
        ASSERT_EQ(ioctl(t.slave, FIONREAD, &n), 0);
        if (n < queued) {
            usleep(20000);
        }
    }
    ASSERT_GE(n, queued) << "the typed keys never reached the terminal";
}

// The part of a run's standard output up to the end of the dialogue: the
// blank lines after the last prompt.
std::string throughdialogue(const std::string& out) {
    const std::string prompt = std::string(msg_prompt) + "\n";
    const std::size_t at = out.rfind(prompt);
    if (at == std::string::npos) {
        return out;
    }
    return out.substr(0, at + prompt.size() + 25 * (sizeof msg_blank));
}

// The source file of a run of encrypt or decrypt.
std::string srcof(bool enc) {
    return enc ? randstring(300, 7) : "2,24,9,";
}

// Guards against leaving the rest of a typed line, or a line typed ahead, in
// the terminal for the shell to run as a command once the run has ended at
// the prompt: through the dialogue's own end or through a signal.
TEST(TerminalSecrets, NothingTypedIsLeftWhenTheRunEndsAtThePrompt) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    const std::string tail = "touch leaked #rest\n";
    struct endcase {
        const char* name;
        std::string keys;
        int sig; // sent once the keys are typed; 0: none
        int status;
        const char* message;
    };
    const endcase cases[] = {
        {.name = "password too long",
         .keys = std::string(101, 'A') + tail,
         .sig = 0,
         .status = 1,
         .message = msg_toolong},
        {.name = "end of input, a line typed ahead",
         .keys = "\x04" + tail,
         .sig = 0,
         .status = 1,
         .message = msg_nopassword},
        {.name = "SIGTERM", .keys = tail, .sig = SIGTERM, .status = -SIGTERM, .message = nullptr},
        {.name = "SIGQUIT", .keys = tail, .sig = SIGQUIT, .status = -SIGQUIT, .message = nullptr},
        {.name = "SIGUSR1", .keys = tail, .sig = SIGUSR1, .status = -SIGUSR1, .message = nullptr},
    };
    for (const endcase& c : cases) {
        for (bool enc : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (enc ? ", encrypt" : ", decrypt"));
            scratch s;
            s.put("a", srcof(enc));
            terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir);
            ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
            ASSERT_TRUE(waitechooff(t));
            typewhilestopped(t, c.keys, static_cast<int>(tail.size()));
            if (c.sig != 0) {
                kill(t.pid, c.sig);
            }
            kill(t.pid, SIGCONT);
            EXPECT_EQ(t.wait(), c.status);
            if (c.message != nullptr) {
                EXPECT_NE(t.seen.find(c.message), std::string::npos);
            }
            EXPECT_EQ(pendinginput(t), "") << "typed keys left for the shell";
            EXPECT_EQ(t.seen.find("touch"), std::string::npos) << "typed keys echoed";
            EXPECT_TRUE(t.echoes()) << "echo left off";
            EXPECT_FALSE(s.exists("leaked"));
        }
    }
}

// Guards against a stop at the prompt that leaves echo off while the shell
// has the terminal, and against a continued run that reads on with echo on
// once the shell has put it back: the password typed after fg would show.
TEST(TerminalSecrets, EchoGoesOffAgainWhenTheRunContinuesAfterAStop) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    struct stopcase {
        const char* name;
        std::string keys; // typed to stop the run; empty: the signal is sent
        int sig;
        bool seen; // the program sees the stop coming, and restores the terminal
    };
    const stopcase cases[] = {
        {.name = "Ctrl-Z", .keys = "\x1a", .sig = SIGTSTP, .seen = true},
        {.name = "SIGTSTP", .keys = "", .sig = SIGTSTP, .seen = true},
        {.name = "SIGTTIN", .keys = "", .sig = SIGTTIN, .seen = true},
        {.name = "SIGTTOU", .keys = "", .sig = SIGTTOU, .seen = true},
        {.name = "SIGSTOP", .keys = "", .sig = SIGSTOP, .seen = false},
    };
    const std::string password = "correct horse battery";
    for (const stopcase& c : cases) {
        for (bool enc : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (enc ? ", encrypt" : ", decrypt"));
            scratch s;
            s.put("a", srcof(enc));
            const runresult plain =
                runprog(enc ? encryptbin() : decryptbin(), {"a", "plain"}, password + "\n", s.dir);
            const int out = open(s.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(out, 0);
            terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir, false, out,
                       startas::job);
            close(out);
            ASSERT_TRUE(waitechooff(t)) << "no prompt";
            if (c.keys.empty()) {
                kill(t.pid, c.sig);
            } else {
                t.type(c.keys);
            }
            int ws = 0;
            while (t.heard(&ws, 20000) && !WIFSTOPPED(ws)) {
            }
            ASSERT_TRUE(WIFSTOPPED(ws)) << "the run did not stop";
            EXPECT_EQ(WSTOPSIG(ws), c.sig);
            if (c.seen) {
                EXPECT_FALSE(echoisoff(t)) << "echo left off while the run is stopped";
            }
            // As a shell does when it takes the terminal back, then fg.
            termios tio{};
            ASSERT_EQ(tcgetattr(t.slave, &tio), 0);
            tio.c_lflag |= ECHO;
            ASSERT_EQ(tcsetattr(t.slave, TCSANOW, &tio), 0);
            kill(t.pid, SIGCONT);
            while (t.heard(&ws, 20000) && !WIFCONTINUED(ws)) {
            }
            ASSERT_TRUE(WIFCONTINUED(ws));
            EXPECT_TRUE(waitechooff(t)) << "echo on when the run reads on";
            t.type(password + "\n");
            EXPECT_EQ(t.wait(), 0);
            EXPECT_EQ(t.seen.find("horse"), std::string::npos) << "password echoed";
            EXPECT_TRUE(t.echoes()) << "echo left off";
            const std::string got = s.get("out");
            EXPECT_EQ(enc ? throughdialogue(got) : got,
                      enc ? throughdialogue(plain.out) : plain.out);
            if (!enc) {
                EXPECT_EQ(s.get("b"), s.get("plain"));
            }
        }
    }
}

// Guards against a dialogue that reads on with echo on after a stop signal
// that does not stop it: started as the leader of its own session, with no
// shell to continue it, the program is not stopped by the system, and gets
// no SIGCONT to turn echo off again.
TEST(TerminalSecrets, AStopThatDoesNotHappenLeavesEchoOff) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    for (bool enc : {true, false}) {
        SCOPED_TRACE(enc ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", srcof(enc));
        terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir);
        ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
        ASSERT_TRUE(waitechooff(t));
        kill(t.pid, SIGTSTP);
        // Time for the signal to be taken; a slow system can only make the
        // test miss a fault, never fail a sound program.
        usleep(300000);
        EXPECT_TRUE(echoisoff(t)) << "echo on while the dialogue reads on";
        t.type("correct horse battery\n");
        EXPECT_EQ(t.wait(), 0);
        EXPECT_EQ(t.seen.find("horse"), std::string::npos) << "password echoed";
        EXPECT_TRUE(t.echoes()) << "echo left off";
    }
}

// Guards against a prompt that goes only into the file that standard output
// names, leaving the user at a blank terminal, and against a prompt shown
// twice when standard output is the terminal itself.
TEST(TerminalSecrets, ThePromptShowsOnTheTerminalWhenOutputGoesToAFile) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    const std::string keys = "short\ncorrect horse battery\n";
    bool emulated = false;
    for (bool tofile : {true, false}) {
        for (bool enc : {true, false}) {
            SCOPED_TRACE(std::string(tofile ? "stdout a file" : "stdout the terminal") +
                         (enc ? ", encrypt" : ", decrypt"));
            if (tofile && qemuprograms()) {
                // qemu-user answers tcgetsid (the TIOCGSID ioctl) with another
                // number than the session's, so the program takes its terminal
                // for one that is not the controlling one and stays silent.
                emulated = true;
                continue;
            }
            scratch s;
            s.put("a", srcof(enc));
            const runresult plain =
                runprog(enc ? encryptbin() : decryptbin(), {"a", "plain"}, keys, s.dir);
            const int out =
                tofile ? open(s.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
            ASSERT_EQ(out >= 0, tofile);
            terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir, false, out);
            if (out >= 0) {
                close(out);
            }
            ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1) + "\r\n"))
                << "no prompt on the terminal";
            t.type("short\n");
            ASSERT_TRUE(t.waitfor(std::string(msg_insecure3) + "\r\n\r\n" + (msg_prompt + 1)))
                << "no word on the short password, or no second prompt";
            t.type("correct horse battery\n");
            EXPECT_EQ(t.wait(), 0);
            const std::string prompt = msg_prompt + 1;
            const std::size_t first = t.seen.find(prompt);
            const std::size_t second = t.seen.find(prompt, first + 1);
            EXPECT_NE(second, std::string::npos);
            EXPECT_EQ(t.seen.find(prompt, second + 1), std::string::npos) << "a prompt shown twice";
            if (tofile) {
                const std::string got = s.get("out");
                EXPECT_EQ(enc ? throughdialogue(got) : got,
                          enc ? throughdialogue(plain.out) : plain.out);
            }
        }
    }
    if (emulated) {
        GTEST_SKIP() << "the prompt with standard output the terminal holds; with it a file, not "
                        "checked: the programs run under qemu-user, whose tcgetsid answer is not "
                        "the session's";
    }
}

// Who owns the terminal: a run in the background of a job-control shell
// leaves the shell's settings alone until it is brought to the foreground,
// and a run whose terminal is not its controlling one (it has none, in a
// session of its own) is the terminal's sole reader and turns echo off.

// Guards against a run in the background that changes the settings of a
// terminal whose foreground is the shell's: echo would stay off for the shell
// while the run waits, here in the write of its prompt to a full pipe, with
// every signal that would stop it blocked. Once its read stops it and fg
// brings it back, echo goes off before it reads on.
TEST(TerminalOwner, ABackgroundRunLeavesEchoOnUntilItIsInTheForeground) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    const std::string password = "correct horse battery";
    for (bool enc : {true, false}) {
        SCOPED_TRACE(enc ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", srcof(enc));
        int out[2];
        fullpipe(out);
        drainer shown;
        terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir, false, out[1],
                   startas::background);
        close(out[1]);
        if (qemuprograms()) {
            // No copy of the prompt on the terminal there (tcgetsid): time for
            // the run to reach its prompt. A slow system can only make the
            // test miss a fault, never fail a sound program.
            usleep(1000000);
        } else {
            ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1))) << "no prompt on the terminal";
        }
        EXPECT_FALSE(echoisoff(t)) << "a run in the background turned the shell's echo off";
        shown.start(out[0]);
        int ws = 0;
        while (t.heard(&ws, 20000) && !WIFSTOPPED(ws)) {
        }
        ASSERT_TRUE(WIFSTOPPED(ws)) << "the run read from the background without a stop";
        EXPECT_EQ(WSTOPSIG(ws), SIGTTIN);
        EXPECT_FALSE(echoisoff(t)) << "echo off while the stopped run is in the background";
        t.fg();
        EXPECT_TRUE(waitechooff(t)) << "echo on when the run reads on in the foreground";
        t.type(password + "\n");
        EXPECT_EQ(t.wait(), 0);
        EXPECT_EQ(t.seen.find("horse"), std::string::npos) << "password echoed";
        EXPECT_TRUE(t.echoes()) << "echo left off";
        EXPECT_NE(shown.all().find(msg_prompt), std::string::npos);
        close(out[0]);
    }
}

// Guards against taking a terminal that is not the run's controlling terminal
// for one whose foreground is another's: with no controlling terminal at all,
// in a session of its own, the run is the one reading it, and a password typed
// there must not show.
TEST(TerminalOwner, ARunWithoutAControllingTerminalTurnsTheEchoOfItsInputOff) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    for (bool enc : {true, false}) {
        SCOPED_TRACE(enc ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", srcof(enc));
        terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir, false, -1,
                   startas::detached);
        ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1)));
        // Echo goes off before the prompt is written.
        EXPECT_TRUE(echoisoff(t)) << "echo on at the prompt";
        t.type("correct horse battery\n");
        EXPECT_EQ(t.wait(), 0);
        EXPECT_EQ(t.seen.find("horse"), std::string::npos) << "password echoed";
        EXPECT_TRUE(t.echoes()) << "echo left off";
    }
}

// Text as a terminal shows it: every line feed turned into a carriage return
// and a line feed.
std::string onterminal(const std::string& text) {
    std::string shown;
    for (char c : text) {
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return shown;
}

// The lines of the dialogue as a terminal shows them (onterminal), each with
// its line end.
std::string asshown(const std::vector<const char*>& lines) {
    std::string shown;
    for (const char* line : lines) {
        shown += onterminal(line) + "\r\n";
    }
    return shown;
}

// Guards against the dialogue's lines going only to where standard output
// goes, leaving the user at a blank terminal, and against showing them twice:
// the terminal the password is typed at (the controlling one) shows the
// prompt, the advice on a short password and the message that ends the run,
// once each and nothing else, when standard output is a file or another
// terminal, which lies on the same file system as the first and is told apart
// by the device it is; standard output opened as /dev/tty is that terminal
// itself, by another device number, and shows them once. Standard output
// gets the same bytes as from a piped run.
TEST(TerminalSecrets, TheDialogueShowsOnItsTerminalWhenOutputGoesElsewhere) {
    if (windowsprograms()) {
        GTEST_SKIP() << nowinreason;
    }
    struct dialoguecase {
        const char* name;
        std::string keys;  // typed at the terminal
        std::string piped; // the same answer through a pipe
        int status;
        std::vector<const char*> shown; // the lines the terminal shows
    };
    const std::string password = "correct horse battery";
    const dialoguecase cases[] = {
        {.name = "a short password, then a good one",
         .keys = "short\n" + password + "\n",
         .piped = "short\n" + password + "\n",
         .status = 0,
         .shown = {msg_prompt, msg_insecure1, msg_insecure2, msg_insecure3, msg_prompt}},
        {.name = "a password too long",
         .keys = std::string(101, 'x') + "\n",
         .piped = std::string(101, 'x') + "\n",
         .status = 1,
         .shown = {msg_prompt, msg_toolong}},
        {.name = "end of input",
         .keys = "\x04",
         .piped = "",
         .status = 1,
         .shown = {msg_prompt, msg_nopassword}},
    };
    enum class outto { file, otherterminal, devtty };
    const std::pair<outto, const char*> outs[] = {
        {outto::file, "stdout a file"},
        {outto::otherterminal, "stdout another terminal"},
        {outto::devtty, "stdout /dev/tty"},
    };
    bool emulated = false;
    for (const dialoguecase& c : cases) {
        for (const auto& [where, wherename] : outs) {
            if (where != outto::devtty && qemuprograms()) {
                emulated = true;
                continue;
            }
            for (bool enc : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + ", " + wherename +
                             (enc ? ", encrypt" : ", decrypt"));
                scratch s;
                s.put("a", srcof(enc));
                const runresult plain =
                    runprog(enc ? encryptbin() : decryptbin(), {"a", "plain"}, c.piped, s.dir);
                ASSERT_EQ(plain.status, c.status);
                // Standard output: a file, or the slave of a second terminal
                // that passes its bytes as they are.
                int othermaster = -1;
                int out = -1;
                if (where == outto::otherterminal) {
                    ASSERT_EQ(openpty(&othermaster, &out, nullptr, nullptr, nullptr), 0);
                    termios raw{};
                    ASSERT_EQ(tcgetattr(out, &raw), 0);
                    cfmakeraw(&raw);
                    ASSERT_EQ(tcsetattr(out, TCSANOW, &raw), 0);
                } else if (where == outto::file) {
                    out = open(s.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    ASSERT_GE(out, 0);
                }
                std::string got;
                {
                    drainer other;
                    terminal t(enc ? encryptbin() : decryptbin(), {"a", "b"}, s.dir, false, out,
                               startas::leader, where == outto::devtty ? "/dev/tty" : nullptr);
                    if (out >= 0) {
                        close(out);
                    }
                    if (othermaster >= 0) {
                        other.start(othermaster);
                    }
                    ASSERT_TRUE(t.waitfor(std::string(msg_prompt + 1) + "\r\n"))
                        << "no prompt on the terminal";
                    t.type(c.keys);
                    EXPECT_EQ(t.wait(), c.status);
                    if (where == outto::devtty) {
                        // All the terminal shows is standard output, line
                        // feeds turned into CR LF (no byte of it is a CR).
                        for (std::size_t k = 0; k < t.seen.size(); k++) {
                            if (t.seen.compare(k, 2, "\r\n") != 0) {
                                got += t.seen[k];
                            }
                        }
                    } else {
                        EXPECT_EQ(t.seen, asshown(c.shown));
                        got = where == outto::file ? s.get("out") : other.all();
                    }
                }
                if (othermaster >= 0) {
                    close(othermaster);
                }
                EXPECT_EQ(enc ? throughdialogue(got) : got,
                          enc ? throughdialogue(plain.out) : plain.out);
            }
        }
    }
    if (emulated) {
        GTEST_SKIP() << "with standard output /dev/tty, checked; with it a file or another "
                        "terminal, not: the programs run under qemu-user, whose tcgetsid answer "
                        "is not the session's, so they take their terminal for one that is not "
                        "the controlling one and show nothing there";
    }
}

// Standard streams and devices at a terminal: a run started as a shell starts
// it from a command line, its standard streams redirected as the line says.

// The arguments of /bin/sh that run prog with the rest of a command line
// (arguments and redirections), as a shell runs it: exec'd, so that the run
// itself has the shell's place (the leader of its terminal's session).
std::vector<std::string> shellline(const std::string& prog, const std::string& rest) {
    return {"-c", "exec \"$0\" " + rest, prog};
}

// Guards against a refusal told nowhere when both standard streams go into
// the file (encrypt a b >> b 2>&1 at a terminal): the text then shows on the
// controlling terminal, that of standard input, and on nothing else, and
// every file stays as it was (a dst the shell emptied with > stays empty).
// Without a controlling terminal there is nowhere to tell it.
TEST(TerminalConsole, ARefusalWithBothStreamsInTheFileShowsOnTheTerminal) {
    if (windowsprograms()) {
        GTEST_SKIP() << nottyreason;
    }
    const std::string plain = randstring(300, 8);
    const std::string old = "the old bytes of b";
    struct bothcase {
        const char* name;
        std::string command; // after the program
        startas how;
        std::string shown;
        std::vector<fileafter> after; // besides src, always as it was
    };
    const bothcase cases[] = {
        {">> dst 2>&1",
         "a b >> b 2>&1",
         startas::leader,
         onterminal(msgline(msg_consoledst)),
         {{"b", old}}},
        {"> dst 2>&1, dst emptied by the shell",
         "a b > b 2>&1",
         startas::leader,
         onterminal(msgline(msg_consoledst)),
         {{"b", ""}}},
        {">> src 2>&1, into a new dst",
         "a c >> a 2>&1",
         startas::leader,
         onterminal(msgline(msg_consolesrc)),
         {{"c", std::nullopt}}},
        {">> dst 2>&1 without a controlling terminal: told nowhere",
         "a b >> b 2>&1",
         startas::detached,
         "",
         {{"b", old}}},
    };
    bool emulated = false;
    for (bool enc : {true, false}) {
        const std::string src = enc ? plain : encryptrun(plain, "correct horse battery\n");
        for (const bothcase& c : cases) {
            SCOPED_TRACE(std::string(enc ? "encrypt, " : "decrypt, ") + c.name);
            if (c.how == startas::leader && qemuprograms()) {
                emulated = true;
                continue;
            }
            scratch s;
            s.put("a", src);
            s.put("b", old);
            int status = 0;
            std::string shown;
            {
                terminal t("/bin/sh", shellline(enc ? encryptbin() : decryptbin(), c.command),
                           s.dir, false, -1, c.how);
                status = t.wait();
                shown = t.seen;
            }
            EXPECT_EQ(status, 1);
            EXPECT_EQ(shown, c.shown);
            EXPECT_TRUE(s.get("a") == src) << "src changed";
            expectafter(s, c.after);
        }
    }
    if (emulated) {
        GTEST_SKIP() << "told nowhere without a controlling terminal, checked; on the terminal, "
                        "not: the programs run under qemu-user, whose tcgetsid answer is not the "
                        "session's, so they take their terminal for one that is not the "
                        "controlling one and tell nothing there";
    }
}

// Guards against a device taken for a file whose bytes a run would take or
// spoil: a device that is standard input and also dst (decrypt a.enc
// /dev/stdout at a terminal, which restores to the terminal, or the
// terminal's own name; dst /dev/null with standard input there too) is no
// refusal, for standard input nor for the console; and a device as src is
// refused as the device it is (decrypt) or as no regular file (encrypt),
// whatever standard input is.
TEST(TerminalDevices, ADeviceThatIsStandardInputAndSrcOrDstIsNoRefusal) {
    // Letters alone, which a terminal shows as they are.
    std::string plain;
    for (int k = 0; k < 300; k++) {
        plain += static_cast<char>('a' + k % 26);
    }
    const std::string password = "correct horse battery";
    const std::string enc = encryptrun(plain, password + "\n");
    const std::string endofinput = msgline(msg_prompt) + msgline(msg_nopassword);
    struct devicecase {
        const char* name;
        bool encside;
        std::string command; // after the program
        bool atterminal;     // standard input, output and error the terminal; else pipes
        std::string out;     // what the terminal shows, or standard output
        int status;
        std::vector<fileafter> after; // besides src, always as it was
    };
    const std::string restored = onterminal(dialogue()) + plain + onterminal(progressupto(1));
    const devicecase cases[] = {
        {"decrypt to /dev/stdout at the terminal", false, "a /dev/stdout", true, restored, 0, {}},
        {"decrypt to the terminal's own name", false, "a \"$(tty)\"", true, restored, 0, {}},
        {"decrypt /dev/stdin at the terminal",
         false,
         "/dev/stdin b",
         true,
         onterminal(msgline(msg_srcdevice)),
         1,
         {{"b", std::nullopt}}},
        {"encrypt /dev/stdin at the terminal",
         true,
         "/dev/stdin b",
         true,
         onterminal(msgline(msg_srcnotfile)),
         1,
         {{"b", std::nullopt}}},
        {"decrypt to /dev/null, < /dev/null",
         false,
         "a /dev/null < /dev/null",
         false,
         endofinput,
         1,
         {}},
        {"encrypt to /dev/null, < /dev/null",
         true,
         "a /dev/null < /dev/null",
         false,
         startup(300, 27, 12, 300) + endofinput,
         1,
         {}},
        {"decrypt /dev/null, < /dev/null",
         false,
         "/dev/null b < /dev/null",
         false,
         msgline(msg_srcdevice),
         1,
         {{"b", std::nullopt}}},
        {"encrypt /dev/null, < /dev/null",
         true,
         "/dev/null b < /dev/null",
         false,
         msgline(msg_srcnotfile),
         1,
         {{"b", std::nullopt}}},
    };
    bool windows = false;
    for (const devicecase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.atterminal && windowsprograms()) {
            windows = true;
            continue;
        }
        const std::string src = c.encside ? plain : enc;
        const std::string prog = c.encside ? encryptbin() : decryptbin();
        scratch s;
        s.put("a", src);
        runresult r{};
        if (c.atterminal) {
            terminal t("/bin/sh", shellline(prog, c.command), s.dir);
            if (c.status == 0) {
                if (!t.waitfor(std::string(msg_prompt + 1) + "\r\n")) {
                    ADD_FAILURE() << "no prompt; the terminal shows: " << t.seen;
                    continue; // the run ends with the terminal
                }
                t.type(password + "\n");
            }
            r.status = t.wait();
            r.out = t.seen;
        } else {
            r = runprog("/bin/sh", shellline(prog, c.command), "", s.dir);
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(s.get("a") == src) << "src changed";
        expectafter(s, c.after);
    }
    if (windows) {
        GTEST_SKIP() << "/dev/null as standard input and src or dst, checked; at a terminal, not: "
                     << nottyreason;
    }
}

} // namespace
