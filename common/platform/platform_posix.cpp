// The platform services on POSIX systems.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

char** utf8args(int* argc, char** argv) {
    int n = 0;
    while (argv[n] != nullptr) {
        n++;
    }
    *argc = n;
    return argv;
}

void startup() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (nul != fd && nul >= 0) {
                close(nul);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void gettime(daytime* t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    t->ti_hour = static_cast<std::uint8_t>(local.tm_hour);
    t->ti_min = static_cast<std::uint8_t>(local.tm_min);
    t->ti_sec = static_cast<std::uint8_t>(local.tm_sec);
    t->ti_hund = static_cast<std::uint8_t>(now.tv_nsec / 10000000);
}

int openread(const char* name, int* err) {
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *err = EISDIR;
        return -1;
    }
    return fd;
}

unsigned filemode(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return 0666;
    }
    return static_cast<unsigned>(st.st_mode) & 0777U;
}

int openwrite(const char* name, unsigned mode, bool* held, int* err) {
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *err = errno;
        close(fd);
        return -1;
    }
    *held = S_ISREG(st.st_mode) && st.st_size > 0;
    return fd;
}

int holdfile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return EAGAIN;
        }
        if (errno != EINTR) {
            return 0; // no locks here (ENOLCK, EOPNOTSUPP): written as it is
        }
    }
    return 0;
}

int emptyfile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    while (ftruncate(fd, 0) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int closefile(int fd) {
    // A close interrupted by a signal has still closed the descriptor on
    // Linux, so it is not tried again.
    return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int filesize(int fd, std::int64_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    *size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
    return 0;
}

int samefile(int fd, const char* name, bool* same) {
    struct stat a {};
    struct stat b {};
    if (fstat(fd, &a) != 0) {
        return errno;
    }
    *same = stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return 0;
}

int sameopen(int a, int b, bool* same) {
    struct stat sa {};
    struct stat sb {};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) {
        return errno;
    }
    *same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return 0;
}

long readsome(int fd, void* p, std::size_t n, int* err) {
    for (;;) {
        ssize_t r = read(fd, p, n);
        if (r >= 0) {
            return static_cast<long>(r);
        }
        if (errno != EINTR) {
            *err = errno;
            return -1;
        }
    }
}

std::size_t writepieces(int fd, const outpiece* pieces, int npieces, int* err) {
    constexpr int most = 64; // pieces handed to the system at once
    iovec iov[most];
    std::size_t done = 0;
    int k = 0;            // the first piece not wholly written
    std::size_t skip = 0; // bytes of piece k already written
    for (;;) {
        while (k < npieces && pieces[k].n == skip) {
            k++;
            skip = 0;
        }
        if (k == npieces) {
            return done;
        }
        int n = 0;
        for (int q = k; q < npieces && n < most; q++) {
            std::size_t from = q == k ? skip : 0;
            if (pieces[q].n > from) {
                iov[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[q].p) + from);
                iov[n].iov_len = pieces[q].n - from;
                n++;
            }
        }
        ssize_t w = writev(fd, iov, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            *err = w < 0 ? errno : ENOSPC;
            return done;
        }
        done += static_cast<std::size_t>(w);
        // Step over what the system took, piece by piece.
        auto left = static_cast<std::size_t>(w);
        while (left > 0) {
            std::size_t rest = pieces[k].n - skip;
            if (left < rest) {
                skip += left;
                break;
            }
            left -= rest;
            k++;
            skip = 0;
        }
    }
}

void* allocpages(std::size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void freepages(void* p, std::size_t n) {
    if (p != nullptr) {
        munmap(p, n);
    }
}

void wipe(void* p, std::size_t n) {
#if defined(__GLIBC__)
    // As fast as clearing memory can be, and never dropped by the compiler.
    explicit_bzero(p, n);
#else
    volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; i++) {
        b[i] = 0;
    }
#endif
}

void guardsecret(void* p, std::size_t n) {
    if (p == nullptr || n == 0) {
        return;
    }
    // The start of the first page, found by stepping back from p rather
    // than by turning a number into a pointer.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t into = reinterpret_cast<std::uintptr_t>(p) % page;
    void* start = static_cast<char*>(p) - into;
    const std::size_t len = (into + n + page - 1) / page * page;
#ifdef MADV_DONTDUMP
    madvise(start, len, MADV_DONTDUMP);
#endif
    mlock(start, len);
}

int usablecpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
#endif
    return 0;
}

// The terminal settings saved by echo_off, and whether they are in force.
static termios saved;
static volatile std::sig_atomic_t echo_is_off = 0;

static const int endsignals[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction oldactions[3];

// Restores the terminal, then lets the signal end the program as it would
// have without us: the old action is put back and the signal raised again.
static void onsignal(int sig) {
    if (echo_is_off) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        echo_is_off = 0;
    }
    for (int n = 0; n < 3; n++) {
        if (endsignals[n] == sig) {
            sigaction(sig, &oldactions[n], nullptr);
        }
    }
    raise(sig);
}

void echo_off() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    struct sigaction act {};
    act.sa_handler = onsignal;
    sigemptyset(&act.sa_mask);
    for (int n = 0; n < 3; n++) {
        sigaddset(&act.sa_mask, endsignals[n]);
    }
    for (int n = 0; n < 3; n++) {
        sigaction(endsignals[n], &act, &oldactions[n]);
        if (oldactions[n].sa_handler == SIG_IGN) {
            // A signal the program was told to ignore stays ignored.
            sigaction(endsignals[n], &oldactions[n], nullptr);
        }
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_is_off = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

void echo_on() {
    if (!echo_is_off) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    echo_is_off = 0;
    for (int n = 0; n < 3; n++) {
        sigaction(endsignals[n], &oldactions[n], nullptr);
    }
}

long readstdin(void* from, void* p, std::size_t n, int* err) {
    (void)from;
    return readsome(STDIN_FILENO, p, n, err);
}
