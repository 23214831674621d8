#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <initializer_list>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

// The argument vector of prog with args, for execv.
std::vector<char*> execargs(const std::string& prog, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

namespace {

// Throws the system's error for a call that failed, named by what.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Opens a pipe into fds, or throws.
void makepipe(int* fds, int flags) {
    if (pipe2(fds, flags) != 0) {
        fail("pipe");
    }
}

// Closes the descriptor at fd when it is open, and marks it closed.
void closefd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// In the child: sends errno and the name of the step that failed to the
// parent through report, then ends. Only calls that are safe after fork.
[[noreturn]] void childfail(int report, const char* step) {
    int e = errno;
    char msg[64] = {};
    std::memcpy(msg, &e, sizeof e);
    std::size_t n = std::strlen(step);
    n = n < sizeof msg - sizeof e ? n : sizeof msg - sizeof e;
    std::memcpy(msg + sizeof e, step, n);
    ssize_t unused = write(report, msg, sizeof e + n);
    (void)unused;
    _exit(127);
}

// Starts the child with its three standard streams on the descriptors fds
// (-1: closed), the descriptor fd3 of opts as its 3, and the rest of opts:
// held to its processors, as its user, under its limit, traced.
// A step of the child that fails before the program runs (chdir, dup2, execv)
// comes back through a close-on-exec pipe and is thrown here with its error,
// so that a test never mistakes it for the program's own status.
pid_t start(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
            const int* fds, const runopts& opts) {
    std::vector<char*> argv = execargs(prog, args);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : opts.cpus) {
        CPU_SET(cpu, &cpus);
    }
    const rlimit limit{opts.limit.value, opts.limit.value};
    int report[2];
    makepipe(report, O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        closefd(&report[0]);
        closefd(&report[1]);
        errno = e;
        fail("fork");
    }
    if (pid == 0) {
        close(report[0]);
        int rep = report[1];
        if (chdir(cwd.c_str()) != 0) {
            childfail(rep, "chdir");
        }
        static const char* const dups[3] = {"dup2 of standard input", "dup2 of standard output",
                                            "dup2 of standard error"};
        for (int k = 0; k < 3; k++) {
            if (fds[k] < 0) {
                close(k);
            } else if (dup2(fds[k], k) < 0) {
                childfail(rep, dups[k]);
            }
        }
        // The descriptor handed on becomes 3; the report pipe comes next,
        // still closed on exec, and every descriptor above it is closed.
        const int last = opts.fd3 >= 0 ? 4 : 3;
        if (opts.fd3 >= 0) {
            const int moved = fcntl(rep, F_DUPFD_CLOEXEC, 5); // out of the way of both
            if (moved < 0) {
                childfail(rep, "moving the report pipe");
            }
            rep = moved;
            if (dup2(opts.fd3, 3) < 0 || fcntl(3, F_SETFD, 0) != 0) {
                childfail(rep, "dup2 of descriptor 3");
            }
        }
        if (rep != last) {
            if (dup2(rep, last) < 0 || fcntl(last, F_SETFD, FD_CLOEXEC) != 0) {
                childfail(rep, "dup2 of the report pipe");
            }
            rep = last;
        }
        closefrom(last + 1);
        if (!opts.cpus.empty() && sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
            childfail(rep, "holding to the processors");
        }
        if (opts.asuser >= 0 && !becomeuser(opts.asuser)) {
            childfail(rep, "setting the user and group ids");
        }
        if (opts.limit.resource >= 0 &&
            setrlimit(static_cast<__rlimit_resource>(opts.limit.resource), &limit) != 0) {
            childfail(rep, "setrlimit");
        }
        if (opts.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            childfail(rep, "ptrace");
        }
        execv(prog.c_str(), argv.data());
        childfail(rep, "execv");
    }
    close(report[1]);
    char msg[64];
    ssize_t n = 0;
    do {
        n = read(report[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    int readerr = errno;
    close(report[0]);
    if (n == 0) {
        return pid; // the pipe closed on exec: the program runs
    }
    kill(pid, SIGKILL); // it has ended already, unless the read itself failed
    waitpid(pid, nullptr, 0);
    if (n < 0) {
        errno = readerr;
        fail("read of the child's report");
    }
    int e = 0;
    std::string step = "a step before execv";
    if (static_cast<std::size_t>(n) >= sizeof e) {
        std::memcpy(&e, msg, sizeof e);
        step.assign(msg + sizeof e, static_cast<std::size_t>(n) - sizeof e);
    }
    errno = e;
    fail(step + " for " + prog);
}

// Opens the stream s of a run in cwd as the child's descriptor k (0, 1 or 2):
// the child's end into *child (-1: closed), and the end that the runner
// writes or reads, for a pipe or a terminal, into *ours. Throws on failure.
void openstream(const stdstream& s, int k, const std::string& cwd, int* child, int* ours) {
    switch (s.how) {
    case stdstream::pipe: {
        int p[2];
        makepipe(p, O_CLOEXEC);
        *child = k == 0 ? p[0] : p[1];
        *ours = k == 0 ? p[1] : p[0];
        return;
    }
    case stdstream::closed:
    case stdstream::asout: // the caller's, from standard output
        return;
    case stdstream::file: {
        const std::string path = s.name.starts_with('/') ? s.name : cwd + "/" + s.name;
        const int access = k == 0 ? O_RDONLY : O_WRONLY | O_CREAT;
        *child = open(path.c_str(), access | O_CLOEXEC | s.flags, 0666);
        if (*child < 0) {
            fail("open " + path);
        }
        return;
    }
    case stdstream::terminal: {
        *ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (*ours < 0 || grantpt(*ours) != 0 || unlockpt(*ours) != 0) {
            fail("a pseudo-terminal");
        }
        *child = open(ptsname(*ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (*child < 0) {
            fail("open of a pseudo-terminal");
        }
        return;
    }
    }
}

// Waits for the child to end and returns its wait status, or throws.
int reap(pid_t pid) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return ws;
}

// Feeds input to the running child and gathers its output until both output
// pipes (or terminals) have closed and no more input is to be sent. The
// descriptors are closed here and set to -1 as they go.
runresult exchange(pid_t pid, const std::string& input, const runopts& opts, int* infd, int* outfd,
                   int* errfd) {
    runresult r{};
    std::size_t sent = 0;
    if (input.empty()) {
        closefd(infd);
    }
    bool fired = opts.when.empty();
    char buf[65536];
    std::size_t outchunk =
        opts.outchunk > 0 && opts.outchunk < sizeof buf ? opts.outchunk : sizeof buf;
    for (;;) {
        bool sending = *infd >= 0 && (fired || !opts.holdinput);
        if (*outfd < 0 && *errfd < 0 && !sending) {
            break; // nothing more to read, nor to send
        }
        pollfd fds[3] = {
            {*outfd, POLLIN, 0}, {*errfd, POLLIN, 0}, {sending ? *infd : -1, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if (sending && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            std::size_t want = input.size() - sent;
            if (opts.inchunk > 0 && want > opts.inchunk) {
                want = opts.inchunk;
            }
            ssize_t n = write(*infd, input.data() + sent, want);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN) || sent == input.size()) {
                closefd(infd);
            }
        }
        for (int k = 0; k < 2; k++) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = read(fds[k].fd, buf, k == 0 ? outchunk : sizeof buf);
                if (n > 0) {
                    (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    closefd(k == 0 ? outfd : errfd);
                }
                if (k == 0 && n > 0 && !fired) {
                    std::size_t from = r.out.size() - static_cast<std::size_t>(n);
                    from = from > opts.when.size() ? from - opts.when.size() : 0;
                    if (r.out.find(opts.when, from) != std::string::npos) {
                        fired = true;
                        if (opts.act) {
                            opts.act(pid);
                        }
                    }
                }
            }
        }
    }
    closefd(infd);
    return r;
}

} // namespace

bool becomeuser(int user) {
    const auto id = static_cast<uid_t>(user);
    return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

stdstream streamof(stdstream::kind how) {
    stdstream s;
    s.how = how;
    return s;
}

stdstream filestream(const std::string& name, int flags) {
    stdstream s = streamof(stdstream::file);
    s.name = name;
    s.flags = flags;
    return s;
}

startedrun::startedrun(const std::string& prog, const std::vector<std::string>& args,
                       std::string bytes, const std::string& cwd, runopts options)
    : input(std::move(bytes)), opts(std::move(options)) {
    std::signal(SIGPIPE, SIG_IGN);
    int child[3] = {-1, -1, -1}; // the child's ends of its streams
    auto closechild = [&] {
        if (child[2] == child[1]) {
            child[2] = -1; // standard error on standard output's file
        }
        for (int& fd : child) {
            closefd(&fd);
        }
    };
    try {
        openstream(opts.in, 0, cwd, &child[0], &in);
        openstream(opts.out, 1, cwd, &child[1], &out);
        openstream(opts.err, 2, cwd, &child[2], &err);
        if (opts.err.how == stdstream::asout) {
            child[2] = child[1];
        }
        if (opts.out.how == stdstream::pipe && opts.outpipe > 0 &&
            fcntl(child[1], F_SETPIPE_SZ, opts.outpipe) < 0) {
            fail("fcntl F_SETPIPE_SZ");
        }
        // Written without blocking, so that a child that does not read its
        // input cannot stop the gathering of its output.
        if (in >= 0 && fcntl(in, F_SETFL, O_NONBLOCK) != 0) {
            fail("fcntl O_NONBLOCK");
        }
        pid = start(prog, args, cwd, child, opts);
    } catch (...) {
        closechild();
        for (int* fd : {&in, &out, &err}) {
            closefd(fd);
        }
        throw;
    }
    closechild();
}

startedrun::startedrun(startedrun&& other) noexcept
    : pid(std::exchange(other.pid, -1)), input(std::move(other.input)), opts(std::move(other.opts)),
      in(std::exchange(other.in, -1)), out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)) {}

startedrun::~startedrun() {
    // A run that cannot be followed to its end is stopped, not left behind.
    for (int* fd : {&in, &out, &err}) {
        closefd(fd);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

runresult startedrun::finish() {
    runresult r = exchange(pid, input, opts, &in, &out, &err);
    int ws = reap(pid);
    pid = -1;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    return r;
}

runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, const runopts& opts) {
    startedrun run(prog, args, input, cwd, opts);
    return run.finish();
}

scratch::scratch() : scratch(std::filesystem::temp_directory_path().string()) {}

scratch::scratch(const std::string& parent) {
    std::string tmpl = (std::filesystem::path(parent) / "pagecrypt-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        fail("mkdtemp");
    }
    dir = tmpl;
}

scratch::~scratch() {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
}

std::string scratch::path(const std::string& name) const {
    return dir + "/" + name;
}

void scratch::put(const std::string& name, const std::string& bytes) const {
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + name);
    }
}

std::string scratch::get(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool scratch::exists(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path(name), ec));
}

void scratch::sparse(const std::string& name, long long size) const {
    if (!exists(name)) {
        put(name, "");
    }
    std::filesystem::resize_file(path(name), static_cast<std::uintmax_t>(size));
}

namespace {

// Sets the environment variable name to value, or unsets it.
void putenvvalue(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

// The value of the environment variable name when it is set and not empty,
// else the program built with the tests.
std::string programpath(const char* name, const char* built) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : built;
}

} // namespace

scopedenv::scopedenv(std::string var, const std::optional<std::string>& value)
    : name(std::move(var)) {
    if (const char* v = std::getenv(name.c_str()); v != nullptr) {
        before = v;
    }
    putenvvalue(name, value);
}

scopedenv::~scopedenv() {
    putenvvalue(name, before);
}

std::string encryptrun(const std::string& src, const std::string& input) {
    scratch s;
    s.put("a", src);
    runresult r = runprog(encryptbin(), {"a", "b"}, input, s.dir);
    if (r.status != 0) {
        throw std::runtime_error("encrypt failed with status " + std::to_string(r.status) + ": " +
                                 r.err);
    }
    return s.get("b");
}

bool decryptsto(const scratch& s, const std::string& name, const std::string& want,
                const std::string& input) {
    runresult r = runprog(decryptbin(), {name, ".check"}, input, s.dir);
    const bool ok = r.status == 0 && s.exists(".check") && s.get(".check") == want;
    std::filesystem::remove(s.path(".check"));
    return ok;
}

std::string encryptbin() {
    return programpath("PAGECRYPT_ENCRYPT", ENCRYPT_BIN);
}

std::string decryptbin() {
    return programpath("PAGECRYPT_DECRYPT", DECRYPT_BIN);
}

std::string reachablecopy(const std::string& prog, const std::string& dir,
                          const std::string& name) {
    namespace fs = std::filesystem;
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    auto copy = [&](const std::string& from, const std::string& to) {
        std::string path = dir + "/" + to;
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, open);
        return path;
    };
    const std::string emulator = EMULATOR;
    std::string target;
    if (prog == ENCRYPT_BIN) {
        target = ENCRYPT_TARGET;
    } else if (prog == DECRYPT_BIN) {
        target = DECRYPT_TARGET;
    }
    if (emulator.empty() || target.empty() || target == prog) {
        return copy(prog, name);
    }
    const std::string bin = copy(target, name + ".target");
    const std::string emu = copy(emulator, name + ".emulator");
    std::string wrapper = dir + "/" + name;
    {
        std::ofstream f(wrapper, std::ios::binary | std::ios::trunc);
        f << "#!/bin/sh\nexec '" << emu << "' '" << bin << "' \"$@\"\n";
        if (!f) {
            throw std::runtime_error("cannot write " + wrapper);
        }
    }
    fs::permissions(wrapper, open);
    return wrapper;
}

std::string builtencryptbin() {
    return ENCRYPT_BIN;
}

std::string builtdecryptbin() {
    return DECRYPT_BIN;
}

bool qemuprograms() {
#if defined(PAGECRYPT_UNDER_QEMU)
    return true;
#else
    return false;
#endif
}

bool windowsprograms() {
    const char* v = std::getenv("PAGECRYPT_WINDOWS");
    return v != nullptr && std::string(v) == "1";
}

std::string nulldevice() {
    return windowsprograms() ? "NUL" : "/dev/null";
}
