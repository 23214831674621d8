// encrypt src dst: writes an encrypted copy of src to dst under a password.
//
// The road of a file: seed the filler generator from the clock, check the
// command line, open both files, report the size and plan the page geometry,
// write the file header, ask for the password, take the memory of the blocks,
// then encrypt src block by block.
#include <cstdint>
#include <cstdio>

#include "blocks/blockout.h"
#include "input/instream.h"
#include "blocks/pipeline.h"
#include "cipher/page.h"
#include "container/header.h"
#include "encblocks.h"
#include "key/dialogue.h"
#include "plan.h"
#include "platform/platform.h"
#include "random.h"
#include "run/exits.h"
#include "run/files.h"
#include "run/messages.h"
#include "run/opening.h"

// Seeds the generator from the minutes, seconds and hundredths of the clock.
static void seedclock(rng* r) {
    daytime t{};
    gettime(&t);
    seedrng(r, static_cast<std::uint16_t>(t.ti_min * 400 + t.ti_sec * 100 + t.ti_hund));
}

// Takes the size of src from its descriptor and reports it; refuses an input
// too small.
static std::int64_t takesize(int src) {
    std::int64_t fsize = 0;
    int err = filesize(src, &fsize);
    if (err != 0) {
        quitopen(nullptr, err);
    }
    std::printf(fmt_size, static_cast<long long>(fsize));
    if (fsize < minsize) {
        quit(msg_toosmall);
    }
    return fsize;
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

// Writes the file header to dst.
static void writeheader(blockout* out, const char* name, const geometry& g) {
    char head[headersize];
    std::size_t n = putheader(head, g.wide, g.high);
    int err = outbytes(out, head, n);
    if (err != 0) {
        quitwrite(name, err, false);
    }
}

// A new or empty dst gets its file header before the dialogue.
static void headerfirst(const dstfile& dst, blockout* out, const char* name, const geometry& g) {
    if (!dst.held) {
        writeheader(out, name, g);
    }
}

// A dst that held bytes keeps them until the dialogue has built the key line:
// only then is it emptied and given its file header.
static void headerlast(dstfile* dst, blockout* out, const char* name, const geometry& g) {
    if (dst->held) {
        commitdst(dst, name);
        writeheader(out, name, g);
    }
}

// Encrypts src into dst block by block, exactly the size planned for; from
// here on the console text goes past the stream, so what the stream holds
// goes first.
static runend encryptsrc(pipeline* p, int src, blockout* out, const std::uint8_t* code,
                         const geometry& g, rng* r) {
    std::fflush(stdout);
    unsigned char one = 0; // every read of src goes straight into the blocks
    instream in{};
    infile(&in, src, &one, 1);
    return encryptblocks(p, &in, out, code, g, r);
}

int main(int argc, char** argv) {
    argv = startrun(&argc, argv);
    rng r{};
    seedclock(&r); // before the command line is looked at
    runfiles f = openrun(argc, argv, msg_usage_encrypt);
    std::int64_t fsize = takesize(f.src);
    geometry g = plangeometry(fsize);
    blockout out{};
    outstart(&out, f.dst.fd, 1);
    headerfirst(f.dst, &out, f.dstname, g);

    static line code;
    getcode(code, g.wide);
    pipeline* blocks = blockspace(encryptspace(g, poolsize()));
    headerlast(&f.dst, &out, f.dstname, g);

    runend e = encryptsrc(blocks, f.src, &out, code, g, &r);
    endrun(e, out, f.srcname, f.dstname);
    closesrc(f.src);
    return 0;
}
