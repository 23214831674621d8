#include "run/files.h"

#include <cerrno>

#include "platform/platform.h"
#include "run/exits.h"
#include "run/messages.h"

int xopensrc(const char* name) {
    int err = 0;
    int fd = openread(name, &err);
    if (fd < 0) {
        quitopen(name, err);
    }
    return fd;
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
    d.fd = openwrite(name, filemode(src), &d.held, &err);
    if (d.fd < 0) {
        quitopen(name, err);
    }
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
    return d;
}

void xcommitdst(dstfile* dst, const char* name) {
    if (!dst->held) {
        return;
    }
    int err = emptyfile(dst->fd);
    if (err != 0) {
        quitwrite(name, err, false);
    }
    dst->held = false;
}

void closesrc(int src) {
    closefile(src);
}
