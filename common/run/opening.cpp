#include "run/opening.h"

#include "platform/platform.h"
#include "run/exits.h"
#include "run/messages.h"

char** startrun(int* argc, char** argv) {
    argv = utf8args(argc, argv);
    startup();
    return argv;
}

runfiles xopenrun(int argc, char** argv, const char* usage, srcread how) {
    if (argc != 3) {
        quit(usage);
    }
    runfiles f{};
    f.srcname = argv[1];
    f.dstname = argv[2];
    const consoles c = takeconsoles();
    // src, opened with the status that each of its checks reads.
    filestatus src{};
    f.src = xopensrc(f.srcname, how, &src);
    xrefuseconsole(c, src, msg_consolesrc);
    xsrckind(src, how);
    xrefusestdin(c, src, msg_stdinsrc);
    xsharesrc(f.src, src, f.srcname);
    f.srcsize = xsrcsize(f.src); // anew: no run can be writing it from here on
    // dst, opened with its status likewise, once its name does not lead to src.
    xrefusesame(src, f.dstname);
    filestatus dst{};
    f.dst.fd = xopendst(f.dstname, src.mode, &dst);
    f.dst.regular = dst.kind == filekind::regular;
    xrefuseconsole(c, dst, msg_consoledst);
    xrefusestdin(c, dst, msg_stdindst);
    xrefusesameopen(src, dst);
    xholddst(f.dst.fd, dst, f.dstname);
    f.dst.filled = xdstfilled(f.dst.fd, f.dstname); // anew: another run may have written it
    return f;
}

pipeline* xblockmemory(pipeline* p) {
    if (p == nullptr) {
        quit(msg_nomemory);
    }
    return p;
}
