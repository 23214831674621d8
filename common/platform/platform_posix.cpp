// The platform services on POSIX systems.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

void openstdfds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (nul != fd && nul >= 0) {
                close(nul);
            }
        }
    }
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

bool filesize(const char* name, std::int64_t* size) {
    struct stat st {};
    if (stat(name, &st) != 0) {
        return false;
    }
    *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

bool samefile(std::FILE* f, const char* name) {
    struct stat a {};
    struct stat b {};
    if (fstat(fileno(f), &a) != 0 || stat(name, &b) != 0) {
        return false;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::size_t fileblock(std::FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    // The C library takes the file's preferred block size, but not above BUFSIZ.
    if (st.st_blksize > 0 && st.st_blksize < BUFSIZ) {
        return static_cast<std::size_t>(st.st_blksize);
    }
    return BUFSIZ;
}

std::size_t writeraw(std::FILE* f, const void* p, std::size_t n) {
    const char* b = static_cast<const char*>(p);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = write(fileno(f), b + done, n - done);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done;
        }
        if (w == 0) {
            errno = ENOSPC;
            return done;
        }
        done += static_cast<std::size_t>(w);
    }
    return done;
}

std::size_t readraw(std::FILE* f, void* p, std::size_t n, int* err) {
    char* b = static_cast<char*>(p);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        ssize_t r = read(fileno(f), b + done, n - done);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            *err = errno;
            return done;
        }
        if (r == 0) {
            return done;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

void wipe(void* p, std::size_t n) {
    volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; i++) {
        b[i] = 0;
    }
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
