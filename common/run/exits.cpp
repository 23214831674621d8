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

void quitaside(const char* msg, bool outfree, bool errfree) {
    if (outfree) {
        quit(msg);
    }
    if (errfree) {
        std::fputs(msg, stderr);
        std::fputc('\n', stderr);
    } else {
        tellterminal(msg);
    }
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

namespace {

// How a run ends on each way its data can end, in the order of dataend: the
// status, and the text, written after the name of src on standard error as
// the system's text of a failing read is, or as a line of its own on
// standard output. The regular end has no text: the run goes on.
struct ending {
    dataend data;
    int status;
    const char* text;
    bool aftername;
};
constexpr ending endings[] = {
    {dataend::regular, 0, nullptr, false},
    {dataend::changed, 1, msg_srcchanged, true},
    {dataend::truncated, 1, msg_truncated, false},
    {dataend::damaged, 1, msg_badcount, false},
};

// Whether every way the data can end has its row, in the order of the enum.
constexpr bool inorder() {
    int k = 0;
    for (const ending& e : endings) {
        if (static_cast<int>(e.data) != k++) {
            return false;
        }
    }
    return static_cast<int>(dataend::damaged) == k - 1;
}
static_assert(inorder(), "one row per way the data can end, in the order of dataend");

} // namespace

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
    const ending& end = endings[static_cast<int>(e.data)];
    if (end.text == nullptr) {
        return;
    }
    std::fflush(stdout);
    if (end.aftername) {
        std::fprintf(stderr, fmt_syserr, srcname, end.text);
    } else {
        std::puts(end.text);
    }
    std::exit(end.status);
}
