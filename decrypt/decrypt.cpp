// decrypt src dst: restores to dst the file that encrypt turned into src.
//
// The road of a file: check the command line, open both files, say a choice of
// kernels that cannot be had, read and check the file header, ask for the
// password, take the memory of the blocks, reserve room in dst for what the
// records can restore, restore src record by record, then give back what is
// left of the room.
#include <cstdint>
#include <cstdio>

#include "blocks/blockout.h"
#include "blocks/pipeline.h"
#include "blocks/placed.h"
#include "cipher/page.h"
#include "container/header.h"
#include "decblocks.h"
#include "input/instream.h"
#include "key/dialogue.h"
#include "platform/platform.h"
#include "run/exits.h"
#include "run/files.h"
#include "run/kernelchoice.h"
#include "run/messages.h"
#include "run/opening.h"

// Reads the file header; ends the run with status 1, before the password is
// asked for, when it cannot be read, its version is not ours or its geometry
// cannot be used.
static void xreadheader(instream* in, const char* name, std::int16_t* wide, std::int16_t* high) {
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

// Restores src into dst record by record, to the size src had at open; a
// regular src (one of a size) is read at places, each batch of records at its
// own. From here on the console text goes past the stream, so what the stream
// holds goes first.
static loopend decryptsrc(pipeline* p, int src, instream* in, blockout* out,
                          const std::uint8_t* code, std::int16_t wide, std::int16_t high,
                          std::int64_t size) {
    std::fflush(stdout);
    const placedsrc at = placedfile(src);
    return decryptblocks(p, in, out, code, wide, high, size, size > 0 ? &at : nullptr);
}

// The most records that src of size bytes (0: a stream, of no size) can
// hold on pages of wide x high, a count and its comma before each page; -1
// for a stream.
static long long mostrecords(std::int64_t size, std::int16_t wide, std::int16_t high) {
    return size > 0 ? size / (wide * high + 2) + 1 : -1;
}

// The most bytes that the records of src of size bytes (0: a stream, of no
// size) can restore behind a header of head bytes: no more than they take.
static std::int64_t mostbytes(std::int64_t size, std::int64_t head) {
    return size > head ? size - head : 0;
}

int main(int argc, char** argv) {
    argv = startrun(&argc, argv);
    runfiles f = xopenrun(argc, argv, msg_usage_decrypt, srcread::stream);
    saykernelchoice();
    // The header through a small buffer: the records go from src straight into
    // the slots of the block loop.
    static unsigned char inbuf[4096];
    instream in{};
    infile(&in, f.src, inbuf, sizeof inbuf);
    std::int16_t wide = 0;
    std::int16_t high = 0;
    xreadheader(&in, f.srcname, &wide, &high);

    static line code;
    xgetcode(code, wide);
    const long long most = mostrecords(f.srcsize, wide, high);
    pipeline* blocks = xblockmemory(decryptspace(wide, high, poolfor(most), 0, most));
    xcommitdst(&f.dst, f.dstname);
    reservedst(&f.dst, 0, mostbytes(f.srcsize, in.offset));

    blockout out{};
    outstart(&out, f.dst.fd, 1);
    loopend e = decryptsrc(blocks, f.src, &in, &out, code, wide, high, f.srcsize);
    pipefree(blocks); // the secrets of the blocks are wiped before the run's end is told
    givebackdst(&f.dst);
    xendrun(e, out, f.srcname, f.dstname);
    closesrc(f.src);
    return 0;
}
