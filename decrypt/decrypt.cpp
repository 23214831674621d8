// decrypt src dst: restores to dst the file that encrypt turned into src.
//
// The road of a file: check the command line, open both files, read and check
// the file header, ask for the password, take the memory of the blocks, then
// restore src record by record.
#include <cstdint>
#include <cstdio>

#include "cipher/page.h"
#include "container/header.h"
#include "decblocks.h"
#include "io/blockout.h"
#include "io/exits.h"
#include "io/files.h"
#include "io/instream.h"
#include "io/messages.h"
#include "io/pipeline.h"
#include "key/dialogue.h"
#include "platform/platform.h"

// Ends the run with the usage line unless there are exactly two arguments.
static void checkargs(int argc) {
    if (argc != 3) {
        quit(msg_usage_decrypt);
    }
}

// Reads the file header; ends the run before the password is asked for when
// it cannot be read, its version is not ours or its geometry cannot be used.
static void readheader(instream* in, const char* name, std::int16_t* wide, std::int16_t* high) {
    header h = getheader(in, wide, high);
    if (in->err != 0) {
        quitsys(name, in->err, 1);
    }
    if (h == header::incompatible) {
        quit(msg_version);
    }
    if (h == header::damaged) {
        quit(msg_badheader);
    }
}

// The memory of the blocks, had before a dst that held bytes is emptied:
// without it the run ends, dst as it was.
static pipeline* blockspace(std::int16_t wide, std::int16_t high) {
    pipeline* p = decryptspace(wide, high, poolsize());
    if (p == nullptr) {
        quit(msg_nomemory);
    }
    return p;
}

// Restores src into dst record by record; from here on the console text goes
// past the stream, so what the stream holds goes first.
static decend decryptsrc(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                         std::int16_t wide, std::int16_t high) {
    std::fflush(stdout);
    return decryptblocks(p, in, out, code, wide, high);
}

// Ends the run on what ended the records, or closes both files.
static void finish(const decend& e, const blockout& out, int src, const dstfile& dst,
                   const char* srcname, const char* dstname) {
    endloop(e.loop, out.midline, dst.fd, srcname, dstname);
    if (e.data == dataend::truncated) {
        quit(msg_truncated);
    }
    if (e.data == dataend::damaged) {
        quit(msg_badcount);
    }
    closesrc(src);
}

int main(int argc, char** argv) {
    argv = utf8args(&argc, argv);
    startup();
    checkargs(argc);
    const char* srcname = argv[1];
    const char* dstname = argv[2];
    int src = opensrc(srcname);
    refusesame(src, srcname, dstname);
    dstfile dst = opendst(dstname, src);
    // The header through a small buffer: the records go from src straight into
    // the slots of the block loop.
    static unsigned char inbuf[4096];
    instream in{};
    infile(&in, src, inbuf, sizeof inbuf);
    std::int16_t wide = 0;
    std::int16_t high = 0;
    readheader(&in, srcname, &wide, &high);

    static line code;
    getcode(code, wide);
    pipeline* blocks = blockspace(wide, high);
    commitdst(&dst, dstname);

    blockout out{};
    outstart(&out, dst.fd, 1);
    decend e = decryptsrc(blocks, &in, &out, code, wide, high);
    finish(e, out, src, dst, srcname, dstname);
    return 0;
}
