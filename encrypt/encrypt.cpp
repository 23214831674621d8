// encrypt src dst: writes an encrypted copy of src to dst under a password.
//
// The road of a file: seed the filler generator from the clock, check the
// command line, open both files, say a choice of kernels that cannot be had,
// report the size and plan the page geometry, write the file header, ask for
// the password, take the memory of the blocks, reserve the room of the
// records in dst, encrypt src block by block, then give back what is left
// of the room.
#include <cstdint>
#include <cstdio>

#include "blocks/blockout.h"
#include "blocks/pipeline.h"
#include "blocks/placed.h"
#include "cipher/page.h"
#include "container/header.h"
#include "encblocks.h"
#include "key/dialogue.h"
#include "plan.h"
#include "platform/platform.h"
#include "random.h"
#include "run/exits.h"
#include "run/files.h"
#include "run/kernelchoice.h"
#include "run/messages.h"
#include "run/opening.h"

// Seeds the generator from the minutes, seconds and hundredths of the clock.
static void seedclock(rng* r) {
    daytime t{};
    gettime(&t);
    seedrng(r, static_cast<std::uint16_t>(t.ti_min * 400 + t.ti_sec * 100 + t.ti_hund));
}

// Reports the size of src that the opening took. Ends the run with status 1
// when the input is too small.
static void xreportsize(std::int64_t fsize) {
    std::printf(fmt_size, static_cast<long long>(fsize));
    if (fsize < minsize) {
        quit(msg_toosmall);
    }
}

// Plans the geometry and reports it with the size of the last block.
static geometry plangeometry(std::int64_t fsize) {
    geometry g = plan(fsize);
    if (g.shortlast) {
        std::puts(msg_shortlast1);
        std::puts(msg_shortlast2);
        std::puts(msg_shortlast3);
    }
    std::printf(fmt_geometry, g.wide, g.high);
    std::printf(fmt_lastblock, static_cast<long long>(g.last));
    return g;
}

// Writes the file header to dst; ends the run with status 255 when dst
// refuses it.
static void xwriteheader(blockout* out, const char* name, const geometry& g) {
    char head[headersize];
    std::size_t n = putheader(head, g.wide, g.high);
    int err = outbytes(out, head, n);
    if (err != 0) {
        quitwrite(name, err, false);
    }
}

// A new or empty dst gets its file header before the dialogue; ends the run
// with status 255 when dst refuses it.
static void xheaderintoempty(const dstfile& dst, blockout* out, const char* name,
                             const geometry& g) {
    if (!dst.filled) {
        xwriteheader(out, name, g);
    }
}

// A dst that has bytes keeps them until the dialogue has built the key line:
// only then is it emptied and given its file header. Ends the run with status
// 255 when dst refuses either.
static void xcommitwithheader(dstfile* dst, blockout* out, const char* name, const geometry& g) {
    if (dst->filled) {
        xcommitdst(dst, name);
        xwriteheader(out, name, g);
    }
}

// Encrypts src into dst block by block, exactly the size planned for, each
// batch read at its place; from here on the console text goes past the
// stream, so what the stream holds goes first.
static loopend encryptsrc(pipeline* p, int src, blockout* out, const std::uint8_t* code,
                          const geometry& g, rng* r) {
    std::fflush(stdout);
    const placedsrc from = placedfile(src);
    return encryptblocks(p, &from, out, code, g, r);
}

int main(int argc, char** argv) {
    argv = startrun(&argc, argv);
    rng r{};
    seedclock(&r); // before the command line is looked at
    runfiles f = xopenrun(argc, argv, msg_usage_encrypt, srcread::whole);
    saykernelchoice();
    xreportsize(f.srcsize);
    geometry g = plangeometry(f.srcsize);
    blockout out{};
    outstart(&out, f.dst.fd, 1);
    xheaderintoempty(f.dst, &out, f.dstname, g);

    static line code;
    xgetcode(code, g.wide);
    pipeline* blocks = xblockmemory(encryptspace(g, poolfor(g.blocks)));
    xcommitwithheader(&f.dst, &out, f.dstname, g);
    reservedst(&f.dst, out.at, recordbytes(g)); // the records' room, behind the header

    loopend e = encryptsrc(blocks, f.src, &out, code, g, &r);
    pipefree(blocks); // the secrets of the blocks are wiped before the run's end is told
    givebackdst(&f.dst);
    xendrun(e, out, f.srcname, f.dstname);
    closesrc(f.src);
    return 0;
}
