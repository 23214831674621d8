#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts the child with its three standard streams on the given descriptors.
pid_t start(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
            int in, int out, int err, bool closein) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (closein) {
            close(0);
        } else {
            dup2(in, 0);
        }
        dup2(out, 1);
        dup2(err, 2);
        closefrom(3);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

} // namespace

runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, stdinmode mode) {
    runopts opts;
    opts.mode = mode;
    return runprog(prog, args, input, cwd, opts);
}

runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, const runopts& opts) {
    std::signal(SIGPIPE, SIG_IGN);
    int inp[2];
    int outp[2];
    int errp[2];
    if (pipe(inp) != 0 || pipe(outp) != 0 || pipe(errp) != 0) {
        throw std::runtime_error("pipe");
    }
    if (opts.outpipe > 0) {
        fcntl(outp[1], F_SETPIPE_SZ, opts.outpipe);
    }
    int outfd = outp[1];
    if (opts.outnull) {
        outfd = open("/dev/null", O_WRONLY);
    }
    pid_t pid = start(prog, args, cwd, inp[0], outfd, errp[1], opts.mode == stdinmode::closed);
    close(inp[0]);
    close(outp[1]);
    close(errp[1]);
    if (opts.outnull) {
        close(outfd);
    }
    fcntl(inp[1], F_SETFL, O_NONBLOCK);

    runresult r{};
    std::size_t sent = 0;
    int infd = inp[1];
    if (opts.mode == stdinmode::closed || input.empty()) {
        close(infd);
        infd = -1;
    }
    bool fired = opts.when.empty();
    bool outopen = true;
    bool erropen = true;
    char buf[65536];
    std::size_t outchunk =
        opts.outchunk > 0 && opts.outchunk < sizeof buf ? opts.outchunk : sizeof buf;
    while (outopen || erropen) {
        bool sending = infd >= 0 && (fired || !opts.holdinput);
        pollfd fds[3] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}, {infd, POLLOUT, 0}};
        fds[0].fd = outopen ? outp[0] : -1;
        fds[1].fd = erropen ? errp[0] : -1;
        fds[2].fd = sending ? infd : -1;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll");
        }
        if (sending && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            std::size_t want = input.size() - sent;
            if (opts.inchunk > 0 && want > opts.inchunk) {
                want = opts.inchunk;
            }
            ssize_t n = write(infd, input.data() + sent, want);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN) || sent == input.size()) {
                close(infd);
                infd = -1;
            }
        }
        for (int k = 0; k < 2; k++) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = read(fds[k].fd, buf, k == 0 ? outchunk : sizeof buf);
                if (n > 0) {
                    (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[k].fd);
                    (k == 0 ? outopen : erropen) = false;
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
    if (infd >= 0) {
        close(infd);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    return r;
}

scratch::scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagecrypt-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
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

std::string encryptbin() {
    return ENCRYPT_BIN;
}

std::string decryptbin() {
    return DECRYPT_BIN;
}
