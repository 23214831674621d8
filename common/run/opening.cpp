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
    f.src = xopensrc(f.srcname, how);
    xrefuseconsole(f.src, f.srcname, msg_consolesrc);
    xsrckind(f.src, f.srcname, how);
    xrefusestdin(f.src, f.srcname, msg_stdinsrc);
    xsharesrc(f.src, f.srcname);
    xrefusesame(f.src, f.srcname, f.dstname);
    f.dst = xopendst(f.dstname, f.src);
    f.srcsize = xsrcsize(f.src);
    return f;
}

pipeline* xblockmemory(pipeline* p) {
    if (p == nullptr) {
        quit(msg_nomemory);
    }
    return p;
}
