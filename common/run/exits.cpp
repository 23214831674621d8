#include "run/exits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "run/messages.h"

void quit(const char* msg) {
    std::puts(msg);
    std::exit(1);
}

void quitopen(const char* name, int err) {
    if (name != nullptr) {
        std::printf(fmt_openfail, name);
    }
    std::fflush(stdout);
    errno = err;
    std::perror(msg_perror_prefix);
    std::exit(1);
}

void quitsys(const char* name, int err, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, fmt_syserr, name, std::strerror(err != 0 ? err : EIO));
    std::exit(status);
}

void quitwrite(const char* name, int err, bool midline) {
    if (midline) {
        std::putchar('\n');
    }
    quitsys(name, err, writefailstatus);
}

void xendrun(const loopend& e, const blockout& out, const char* srcname, const char* dstname) {
    if (e.writeerr != 0) {
        quitwrite(dstname, e.writeerr, out.midline);
    }
    int err = closefile(out.dst);
    if (err != 0) {
        quitwrite(dstname, err, false);
    }
    if (e.readerr != 0) {
        quitsys(srcname, e.readerr, 1);
    }
    switch (e.data) {
    case dataend::regular:
        return;
    case dataend::changed:
        std::fflush(stdout);
        std::fprintf(stderr, fmt_syserr, srcname, msg_srcchanged);
        std::exit(1);
    case dataend::truncated:
        quit(msg_truncated);
    case dataend::damaged:
        quit(msg_badcount);
    }
}
