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
#include <sys/vfs.h>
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

// The status of the file that the status s of the system describes: its
// kind told apart here alone.
static filestatus statusfrom(const struct stat& s) {
    filestatus st{};
    if (S_ISREG(s.st_mode)) {
        st.kind = filekind::regular;
    } else if (S_ISDIR(s.st_mode)) {
        st.kind = filekind::folder;
    } else if (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode)) {
        st.kind = filekind::stream;
    } else {
        st.kind = filekind::device;
    }
    st.volume = static_cast<std::uint64_t>(s.st_dev);
    st.index = static_cast<std::uint64_t>(s.st_ino);
    st.mode = static_cast<unsigned>(s.st_mode) & 0777U;
    st.size = st.kind == filekind::regular ? static_cast<std::int64_t>(s.st_size) : 0;
    return st;
}

int statusof(int fd, filestatus* st) {
    struct stat s {};
    if (fstat(fd, &s) != 0) {
        return errno;
    }
    *st = statusfrom(s);
    return 0;
}

bool samefile(const filestatus& a, const filestatus& b) {
    return a.volume == b.volume && a.index == b.index;
}

bool namesfile(const char* name, const filestatus& st) {
    struct stat s {};
    return stat(name, &s) == 0 && samefile(statusfrom(s), st);
}

// Opens name for reading with the open flags extra besides the usual ones,
// takes its status and refuses a folder; as openread says.
static int openreading(const char* name, int extra, filestatus* st, int* err) {
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | extra);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    *err = statusof(fd, st);
    if (*err == 0 && st->kind == filekind::folder) {
        *err = EISDIR;
    }
    if (*err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int openread(const char* name, filestatus* st, int* err) {
    return openreading(name, 0, st, err);
}

int openreadnow(const char* name, filestatus* st, int* err) {
    int fd = openreading(name, O_NONBLOCK, st, err);
    if (fd < 0) {
        return -1;
    }
    // Only the open was not to wait: reads wait for their bytes as ever.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        *err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

int openwrite(const char* name, unsigned mode, int* err) {
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    return fd;
}

// Takes the advisory lock how (LOCK_EX or LOCK_SH) on the file open on fd,
// of the given kind, without waiting: 0 when it is had or the file takes no
// lock, EAGAIN when another descriptor's lock stands against it, EBADF when
// fd is not open.
static int lockfile(int fd, filekind kind, int how) {
    if (kind != filekind::regular) {
        return 0;
    }
    while (flock(fd, how | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return EAGAIN;
        }
        if (errno == EBADF) {
            return EBADF;
        }
        if (errno != EINTR) {
            return 0; // no locks here (ENOLCK, EOPNOTSUPP): used as it is
        }
    }
    return 0;
}

int holdfile(int fd, filekind kind) {
    return lockfile(fd, kind, LOCK_EX);
}

int sharefile(int fd, filekind kind) {
    return lockfile(fd, kind, LOCK_SH);
}

int emptyfile(int fd) {
    while (ftruncate(fd, 0) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

#ifdef __linux__
// The kind of file system of tmpfs in statfs's f_type.
static constexpr long tmpfsmagic = 0x01021994;
#endif

int reservefile(int fd, std::int64_t at, std::int64_t n) {
#ifdef __linux__
    // tmpfs reserves in memory, zeroing each page before any byte is written
    // into it: a run that reserves there costs more than it saves (1.04 times
    // the processor time of one that does not on one core, 1.33 times the
    // wall time on two, where the zeroing holds up the block loop), so
    // nothing is reserved on tmpfs.
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == tmpfsmagic) {
        return ENOTSUP;
    }
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(n)) != 0) {
        const int err = errno;
        if (err != EINTR) {
            // A disk short of room may have given part of it: none is kept.
            releasefile(fd);
            return err;
        }
    }
    return 0;
#else
    (void)fd;
    (void)at;
    (void)n;
    return ENOTSUP;
#endif
}

int releasefile(int fd) {
    struct stat s {};
    if (fstat(fd, &s) != 0) {
        return errno;
    }
    // Cut to its own size, a file gives back what lies past its end (ext4
    // does so even where the size stays as it was).
    while (ftruncate(fd, s.st_size) != 0) {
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

long readat(int fd, void* p, std::size_t n, std::int64_t at, int* err) {
    for (;;) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(at));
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

// The terminal settings saved by echo_off, whether the dialogue is on (from
// echo_off to echo_on), and whether echo is off now because of it. The signal
// handlers below read and change them; the rest of the program does so only
// with those signals blocked.
static termios saved;
static volatile std::sig_atomic_t indialogue = 0;
static volatile std::sig_atomic_t echo_is_off = 0;

// The signals whose default action ends the process, SIGKILL aside, and the
// real-time signals (echo_off); the signals of job control have handlers of
// their own.
static const int endsignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The actions in force before echo_off, by signal number; the real-time
// signals, whose default also ends the process, are among them on Linux.
#ifdef NSIG
static constexpr int nsignals = NSIG;
#else
static constexpr int nsignals = 65;
#endif
static struct sigaction oldactions[nsignals];
static bool taken[nsignals]; // echo_off put a handler of its own on the signal

// Whether the program's process group is the terminal's foreground group, the
// one that may change its settings without being stopped. A terminal that is
// not the program's controlling terminal has no say in that: the program is
// then taken to be in the foreground.
static bool foreground() {
    const pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg == -1 || fg == getpgrp();
}

// Puts the saved settings back on the terminal when echo is off because of us.
static void restoreterminal() {
    if (echo_is_off) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        echo_is_off = 0;
    }
}

// The saved settings with echo off, put on the terminal.
static void applyquiet() {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_is_off = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

// Takes the terminal's settings afresh and turns its echo off, while the
// dialogue is on, echo is not yet off and the program is in the foreground:
// at the prompt's start, and again when the program is continued after a
// stop (the shell has then put its own settings, with echo, on the terminal).
static void quietterminal() {
    if (!indialogue || echo_is_off || !foreground() || tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    applyquiet();
}

// A signal that ends the program: throws away what was typed and not read,
// restores the terminal, then lets the signal end the program as it would
// have without us: the old action is put back and the signal raised again,
// to be taken when the handler returns.
//
// Why this may run inside the handler: tcflush, tcsetattr, sigaction and
// raise are async-signal-safe (POSIX lists them all); the handler reads and
// writes only the volatile sig_atomic_t flags and the saved settings, which
// the rest of the program touches only with every handled signal blocked
// (blockdialogue), and each handler runs with every signal blocked (take's
// sa_mask), so no other handler comes between. The handler never returns
// into code that was interrupted with a lock held: it allocates, locks and
// prints nothing.
static void onend(int sig) {
    if (echo_is_off) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
    restoreterminal();
    sigaction(sig, &oldactions[sig], nullptr);
    raise(sig);
}

// A signal that stops the program (Ctrl-Z, or a background read or change of
// the terminal): restores the terminal and stops as the signal asks; once
// continued, turns echo off again before the dialogue reads on. When the
// system does not stop the program (its process group has no shell to
// continue it), the dialogue simply reads on with echo off.
//
// Safe inside the handler for the reasons onend gives: sigaction,
// sigemptyset, sigaddset, sigprocmask, raise, tcgetpgrp, getpgrp, tcgetattr
// and tcsetattr are async-signal-safe, and errno is kept for the code that was
// interrupted.
static void onstop(int sig) {
    const int e = errno;
    restoreterminal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    sigaction(sig, &dfl, &ours);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr); // the stop comes here
    sigprocmask(SIG_BLOCK, &one, nullptr);
    sigaction(sig, &ours, nullptr);
    quietterminal();
    errno = e;
}

// The program continues, perhaps after a stop it could not see coming
// (SIGSTOP), with echo put back on by the shell while it was stopped. Safe
// inside the handler as onstop is: the same calls, errno kept.
static void oncont(int sig) {
    (void)sig;
    const int e = errno;
    if (echo_is_off && foreground()) {
        applyquiet();
    } else {
        quietterminal();
    }
    errno = e;
}

// Blocks every signal the dialogue handles, keeping the old mask in *old.
static void blockdialogue(sigset_t* old) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, old);
}

// Puts a handler on sig; a signal the program was told to ignore stays ignored.
static void take(int sig, void (*handler)(int)) {
    struct sigaction act {};
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART;
    sigfillset(&act.sa_mask);
    if (sigaction(sig, nullptr, &oldactions[sig]) != 0 || oldactions[sig].sa_handler == SIG_IGN) {
        return;
    }
    taken[sig] = sigaction(sig, &act, nullptr) == 0;
}

void echo_off() {
    if (!isatty(STDIN_FILENO)) {
        return;
    }
    sigset_t old;
    blockdialogue(&old);
    for (const int sig : endsignals) {
        take(sig, onend);
    }
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < nsignals; sig++) {
        take(sig, onend);
    }
#endif
    take(SIGTSTP, onstop);
    take(SIGTTIN, onstop);
    take(SIGTTOU, onstop);
    take(SIGCONT, oncont);
    indialogue = 1;
    // Started in the background, the program leaves the terminal as it is:
    // its first read stops it, and echo goes off when it is continued in the
    // foreground.
    quietterminal();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void echo_on() {
    if (!indialogue) {
        return;
    }
    sigset_t old;
    blockdialogue(&old);
    restoreterminal();
    indialogue = 0;
    for (int sig = 1; sig < nsignals; sig++) {
        if (taken[sig]) {
            sigaction(sig, &oldactions[sig], nullptr);
            taken[sig] = false;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void discardinput() {
    if (isatty(STDIN_FILENO)) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
}

// Whether tellterminal writes its lines to /dev/tty: standard input is a
// terminal, the controlling terminal of the program's session, and standard
// output is not that terminal.
static bool totty() {
    struct stat in {};
    if (!isatty(STDIN_FILENO) || fstat(STDIN_FILENO, &in) != 0) {
        return false;
    }
    // Terminals are told apart by the devices they are, not by the file
    // system their names lie on: two terminals share that.
    struct stat out {};
    const bool outdevice = fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode);
    if (outdevice && out.st_rdev == in.st_rdev) {
        return false;
    }
    // /dev/tty is the terminal of standard input when that is the controlling
    // terminal, the one of the program's session.
    const pid_t session = tcgetsid(STDIN_FILENO);
    if (session == -1 || session != getsid(0)) {
        return false;
    }
    if (!outdevice) {
        return true;
    }
    // Standard output opened as /dev/tty is that terminal too, under the
    // device number of /dev/tty: it shows the lines already.
    const int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat tty {};
    const bool shown = fd >= 0 && fstat(fd, &tty) == 0 && out.st_rdev == tty.st_rdev;
    if (fd >= 0) {
        close(fd);
    }
    return !shown;
}

void tellterminal(const char* line) {
    // Decided at the first line: the standard descriptors and the session's
    // terminal stay the same for the whole run.
    static const bool tty = totty();
    if (!tty) {
        return;
    }
    const int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const outpiece pieces[] = {{line, std::strlen(line)}, {"\n", 1}};
    int err = 0;
    writepieces(fd, pieces, 2, &err);
    close(fd);
}

long readstdin(void* from, void* p, std::size_t n, int* err) {
    (void)from;
    return readsome(STDIN_FILENO, p, n, err);
}
