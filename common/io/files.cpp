/*
 * Wraps the platform's file calls so that a refused open or emptying ends the run here, and
 * callers need not check for one.
 */
#include "io/files.h"

#include "io/exits.h"
#include "io/messages.h"
#include "platform/platform.h"

int opensrc(const char* name) {
    int err = 0;
    int fd = openread(name, &err);
    if (fd < 0) {
        quitopen(name, err);
    }
    return fd;
}

void refusesame(int src, const char* dstname) {
    if (samefile(src, dstname)) {
        quit(msg_samefile);
    }
}

dstfile opendst(const char* name, int src) {
    int err = 0;
    dstfile d{-1, false};
    d.fd = openwrite(name, filemode(src), &d.held, &err);
    if (d.fd < 0) {
        quitopen(name, err);
    }
    return d;
}

void commitdst(dstfile* dst, const char* name) {
    // Once held is cleared below, a second call returns here and cannot empty away bytes written
    // since.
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
