#include "io/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/messages.h"
#include "platform/platform.h"

// The exit status of a write failure: the -1 that closing a failed stream gives.
static constexpr int writefail = 255;

std::FILE* openfile(const char* name, const char* mode) {
    std::FILE* f = std::fopen(name, mode);
    if (f == nullptr) {
        int e = errno;
        std::printf(fmt_openfail, name);
        std::fflush(stdout);
        errno = e;
        std::perror(msg_perror_prefix);
        std::exit(1);
    }
    return f;
}

void refuse_samefile(std::FILE* in, const char* dstname) {
    if (samefile(in, dstname)) {
        std::puts(msg_samefile);
        std::exit(1);
    }
}

// Reports the system's error on a named file on standard error.
static void syserr(const char* name, int e) {
    std::fflush(stdout);
    std::fprintf(stderr, fmt_syserr, name, std::strerror(e != 0 ? e : EIO));
}

void checkread(std::FILE* in, const char* name) {
    if (std::ferror(in)) {
        readfailed(name, errno);
    }
}

void readfailed(const char* name, int err) {
    syserr(name, err);
    std::exit(1);
}

void checkwrite(std::FILE* out, const char* name) {
    if (std::ferror(out)) {
        writefailed(name, errno);
    }
}

void writefailed(const char* name, int err) {
    syserr(name, err);
    std::exit(writefail);
}

int closefiles(std::FILE* in, std::FILE* out, const char* outname, int status) {
    std::fclose(in);
    errno = 0;
    bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) {
        syserr(outname, errno);
        return writefail;
    }
    return status;
}
