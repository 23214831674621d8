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

int opendst(const char* name) {
    int err = 0;
    int fd = openwrite(name, &err);
    if (fd < 0) {
        quitopen(name, err);
    }
    return fd;
}

void closesrc(int src) {
    closefile(src);
}

void closedst(int dst, const char* name) {
    int err = closefile(dst);
    if (err != 0) {
        quitwrite(name, err, false);
    }
}
