#include "run/files.h"

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "run/exits.h"
#include "run/messages.h"

int xopensrc(const char* name, srcread how) {
    int err = 0;
    int fd = how == srcread::whole ? openreadnow(name, &err) : openread(name, &err);
    if (fd < 0) {
        quitopen(name, err);
    }
    return fd;
}

void xsrckind(int src, const char* name, srcread how) {
    filekind kind = filekind::regular;
    int err = kindof(src, &kind);
    if (err != 0) {
        quitopen(name, err);
    }
    if (how == srcread::whole && kind != filekind::regular) {
        quit(msg_srcnotfile);
    }
    if (how == srcread::stream && kind == filekind::device) {
        quit(msg_srcdevice);
    }
}

void xsharesrc(int src, const char* name) {
    int err = sharefile(src);
    if (err == EAGAIN) {
        quit(msg_srcbusy);
    }
    if (err != 0) {
        quitopen(name, err);
    }
}

std::int64_t xsrcsize(int src) {
    std::int64_t size = 0;
    int err = filesize(src, &size);
    if (err != 0) {
        quitopen(nullptr, err);
    }
    return size;
}

// Whether the standard descriptor console is the file open on fd. A console
// whose status cannot be taken is no file that the run could spoil; a status
// of fd that cannot be taken ends the run, status 1, as xopensrc reports a
// failure.
static bool xisconsole(int console, int fd, const char* name) {
    filekind kind = filekind::regular;
    if (kindof(console, &kind) != 0) {
        return false;
    }
    bool same = false;
    int err = sameopen(console, fd, &same);
    if (err != 0) {
        quitopen(name, err);
    }
    return same;
}

// Whether the file open on fd keeps the bytes written to it, or gives those
// it has once only: a regular file or a pipe, not a device. A status of fd
// that cannot be taken ends the run, status 1, as xopensrc reports a failure.
static bool xkeepsbytes(int fd, const char* name) {
    filekind kind = filekind::regular;
    int err = kindof(fd, &kind);
    if (err != 0) {
        quitopen(name, err);
    }
    return kind == filekind::regular || kind == filekind::stream;
}

void xrefuseconsole(int fd, const char* name, const char* msg) {
    // A device takes the text of any number of writers; it keeps no bytes.
    if (!xkeepsbytes(fd, name)) {
        return;
    }
    const bool out = xisconsole(1, fd, name);
    const bool errs = xisconsole(2, fd, name);
    if (out || errs) {
        xquitaside(msg, !out, !errs);
    }
}

void xrefusestdin(int fd, const char* name, const char* msg) {
    // A terminal gives what is typed, whatever else reads from it.
    if (xkeepsbytes(fd, name) && xisconsole(0, fd, name)) {
        quit(msg);
    }
}

void xrefusesame(int src, const char* srcname, const char* dstname) {
    bool same = false;
    int err = samefile(src, dstname, &same);
    if (err != 0) {
        quitopen(srcname, err);
    }
    if (same) {
        quit(msg_samefile);
    }
}

dstfile xopendst(const char* name, int src) {
    int err = 0;
    dstfile d{-1, false};
    d.fd = openwrite(name, filemode(src), &err);
    if (d.fd < 0) {
        quitopen(name, err);
    }
    xrefuseconsole(d.fd, name, msg_consoledst);
    xrefusestdin(d.fd, name, msg_stdindst);
    // Decided on what is open, whatever became of the name.
    bool same = false;
    err = sameopen(src, d.fd, &same);
    if (err != 0) {
        quitopen(name, err);
    }
    if (same) {
        quit(msg_samefile);
    }
    err = holdfile(d.fd);
    if (err == EAGAIN) {
        quit(msg_dstbusy);
    }
    if (err != 0) {
        quitopen(name, err);
    }
    // Only now: until the hold was had, another run may have been writing it.
    std::int64_t size = 0;
    err = filesize(d.fd, &size);
    if (err != 0) {
        quitopen(name, err);
    }
    d.filled = size > 0;
    return d;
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

void closesrc(int src) {
    closefile(src);
}
