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
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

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

// Starts the child with its three standard streams on the given descriptors,
// as the user and group asuser when it is not negative.
// A step of the child that fails before the program runs (chdir, dup2, execv)
// comes back through a close-on-exec pipe and is thrown here with its error,
// so that a test never mistakes it for the program's own status.
pid_t start(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
            int in, int out, int err, bool closein, int asuser) {
    std::vector<char*> argv = execargs(prog, args);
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
        if (chdir(cwd.c_str()) != 0) {
            childfail(report[1], "chdir");
        }
        if (asuser >= 0 && !becomeuser(asuser)) {
            childfail(report[1], "setting the user and group ids");
        }
        if (closein) {
            close(0);
        } else if (dup2(in, 0) < 0) {
            childfail(report[1], "dup2 of standard input");
        }
        if (dup2(out, 1) < 0) {
            childfail(report[1], "dup2 of standard output");
        }
        if (dup2(err, 2) < 0) {
            childfail(report[1], "dup2 of standard error");
        }
        // The report pipe moves to descriptor 3, still closed on exec, and
        // every descriptor above it is closed.
        if (report[1] != 3) {
            if (dup2(report[1], 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
                childfail(report[1], "dup2 of the report pipe");
            }
            report[1] = 3;
        }
        closefrom(4);
        execv(prog.c_str(), argv.data());
        childfail(report[1], "execv");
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
// pipes have closed. The descriptors are closed here and set to -1 as they go.
runresult exchange(pid_t pid, const std::string& input, const runopts& opts, int* infd, int* outfd,
                   int* errfd) {
    runresult r{};
    std::size_t sent = 0;
    if (opts.mode == stdinmode::closed || input.empty()) {
        closefd(infd);
    }
    bool fired = opts.when.empty();
    char buf[65536];
    std::size_t outchunk =
        opts.outchunk > 0 && opts.outchunk < sizeof buf ? opts.outchunk : sizeof buf;
    while (*outfd >= 0 || *errfd >= 0) {
        bool sending = *infd >= 0 && (fired || !opts.holdinput);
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

runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, stdinmode mode) {
    runopts opts;
    opts.mode = mode;
    return runprog(prog, args, input, cwd, opts);
}

runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, const runopts& opts) {
    std::signal(SIGPIPE, SIG_IGN);
    int inp[2] = {-1, -1};
    int outp[2] = {-1, -1};
    int errp[2] = {-1, -1};
    int nullfd = -1;
    pid_t pid = -1;
    try {
        makepipe(inp, 0);
        makepipe(outp, 0);
        makepipe(errp, 0);
        if (opts.outpipe > 0 && fcntl(outp[1], F_SETPIPE_SZ, opts.outpipe) < 0) {
            fail("fcntl F_SETPIPE_SZ");
        }
        if (opts.outnull && (nullfd = open("/dev/null", O_WRONLY)) < 0) {
            fail("open /dev/null");
        }
        // Written without blocking, so that a child that does not read its
        // input cannot stop the gathering of its output.
        if (fcntl(inp[1], F_SETFL, O_NONBLOCK) != 0) {
            fail("fcntl O_NONBLOCK");
        }
        pid = start(prog, args, cwd, inp[0], opts.outnull ? nullfd : outp[1], errp[1],
                    opts.mode == stdinmode::closed, opts.asuser);
        closefd(&inp[0]);
        closefd(&outp[1]);
        closefd(&errp[1]);
        closefd(&nullfd);
        runresult r = exchange(pid, input, opts, &inp[1], &outp[0], &errp[0]);
        int ws = reap(pid);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
        return r;
    } catch (...) {
        // A run that cannot be followed to its end is stopped, not left behind.
        for (int* fd : {&inp[0], &inp[1], &outp[0], &outp[1], &errp[0], &errp[1], &nullfd}) {
            closefd(fd);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        throw;
    }
}

scratch::scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagecrypt-XXXXXX").string();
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

// The value of the environment variable name when it is set and not empty,
// else the program built with the tests.
std::string programpath(const char* name, const char* built) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : built;
}

} // namespace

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
