/*
 * Ends a run with its report; what goes to standard error follows a flush of standard output, so
 * the two come out in order.
 */
#include "io/exits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/messages.h"
#include "platform/platform.h"

void quit(const char* msg) {
    std::puts(msg);
    std::exit(1);
}

void quitopen(const char* name, int err) {
    if (name != nullptr) {
        std::printf(fmt_openfail, name);
    }
    std::fflush(stdout);
    // Set after the flush, which may itself change errno, because perror reads it.
    errno = err;
    std::perror(msg_perror_prefix);
    std::exit(1);
}

void quitsys(const char* name, int err, int status) {
    std::fflush(stdout);
    // An err of 0 becomes EIO, so the line never reports success.
    std::fprintf(stderr, fmt_syserr, name, std::strerror(err != 0 ? err : EIO));
    std::exit(status);
}

void quitwrite(const char* name, int err, bool midline) {
    if (midline) {
        std::putchar('\n');
    }
    quitsys(name, err, writefailstatus);
}

void endloop(const loopend& e, bool midline, int dst, const char* srcname, const char* dstname) {
    if (e.writeerr != 0) {
        quitwrite(dstname, e.writeerr, midline);
    }
    // Closed before a read error is reported: if both fail, the close wins, with status 255.
    int err = closefile(dst);
    if (err != 0) {
        quitwrite(dstname, err, false);
    }
    if (e.readerr != 0) {
        quitsys(srcname, e.readerr, 1);
    }
    if (e.changed) {
        std::fflush(stdout);
        std::fprintf(stderr, fmt_syserr, srcname, msg_srcchanged);
        std::exit(1);
    }
}
