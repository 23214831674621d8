#include "run/files.h"

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "run/exits.h"
#include "run/messages.h"

consoles takeconsoles() {
    consoles c{};
    for (int k = 0; k < 3; k++) {
        c.known[k] = statusof(k, &c.st[k]) == 0;
    }
    return c;
}

int xopensrc(const char* name, srcread how, filestatus* st) {
    int err = 0;
    int fd = how == srcread::whole ? openreadnow(name, st, &err) : openread(name, st, &err);
    if (fd < 0) {
        quitopen(name, err);
    }
    return fd;
}

void xsrckind(const filestatus& st, srcread how) {
    if (how == srcread::whole && st.kind != filekind::regular) {
        quit(msg_srcnotfile);
    }
    if (how == srcread::stream && st.kind == filekind::device) {
        quit(msg_srcdevice);
    }
}

void xsharesrc(int src, const filestatus& st, const char* name) {
    int err = sharefile(src, st.kind);
    if (err == EAGAIN) {
        quit(msg_srcbusy);
    }
    if (err != 0) {
        quitopen(name, err);
    }
}

// The size of the file open on fd, taken anew; a status that cannot be
// taken ends the run as a file that cannot be opened (name: dst's, or null
// for src).
static std::int64_t xsizenow(int fd, const char* name) {
    filestatus now{};
    int err = statusof(fd, &now);
    if (err != 0) {
        quitopen(name, err);
    }
    return now.size;
}

std::int64_t xsrcsize(int src) {
    return xsizenow(src, nullptr);
}

// Whether the file of the status st keeps the bytes written to it, or gives
// those it has once only: a regular file or a pipe, not a device.
static bool keepsbytes(const filestatus& st) {
    return st.kind == filekind::regular || st.kind == filekind::stream;
}

// Whether the standard stream k of c is the file of the status st. A stream
// whose status is not known is no file that the run could spoil.
static bool isconsole(const consoles& c, int k, const filestatus& st) {
    return c.known[k] && samefile(c.st[k], st);
}

void xrefuseconsole(const consoles& c, const filestatus& st, const char* msg) {
    // A device takes the text of any number of writers; it keeps no bytes.
    if (!keepsbytes(st)) {
        return;
    }
    const bool out = isconsole(c, 1, st);
    const bool errs = isconsole(c, 2, st);
    if (out || errs) {
        quitaside(msg, !out, !errs);
    }
}

void xrefusestdin(const consoles& c, const filestatus& st, const char* msg) {
    // A terminal gives what is typed, whatever else reads from it.
    if (keepsbytes(st) && isconsole(c, 0, st)) {
        quit(msg);
    }
}

void xrefusesame(const filestatus& src, const char* dstname) {
    if (namesfile(dstname, src)) {
        quit(msg_samefile);
    }
}

int xopendst(const char* name, unsigned mode, filestatus* st) {
    int err = 0;
    int fd = openwrite(name, mode, &err);
    if (fd < 0) {
        quitopen(name, err);
    }
    err = statusof(fd, st);
    if (err != 0) {
        quitopen(name, err);
    }
    return fd;
}

void xrefusesameopen(const filestatus& src, const filestatus& dst) {
    if (samefile(src, dst)) {
        quit(msg_samefile);
    }
}

void xholddst(int dst, const filestatus& st, const char* name) {
    int err = holdfile(dst, st.kind);
    if (err == EAGAIN) {
        quit(msg_dstbusy);
    }
    if (err != 0) {
        quitopen(name, err);
    }
}

bool xdstfilled(int dst, const char* name) {
    return xsizenow(dst, name) > 0;
}

void xcommitdst(dstfile* dst, const char* name) {
    if (!dst->filled) {
        return;
    }
    int err = emptyfile(dst->fd);
    if (err != 0) {
        quitwrite(name, err, false);
    }
    dst->filled = false;
}

void reservedst(dstfile* dst, std::int64_t at, std::int64_t n) {
    dst->reserved = dst->regular && n > 0 && reservefile(dst->fd, at, n) == 0;
}

void givebackdst(dstfile* dst) {
    if (dst->reserved) {
        releasefile(dst->fd);
        dst->reserved = false;
    }
}

void closesrc(int src) {
    closefile(src);
}
