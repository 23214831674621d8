// encrypt src dst: writes an encrypted copy of src to dst under a password.
//
// The road of a file: seed the filler generator from the clock, check the
// command line, open both files, report the size and plan the page geometry,
// write the file header, ask for the password, then encrypt src block by block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cipher/format.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "container/header.h"
#include "encblocks.h"
#include "io/files.h"
#include "io/messages.h"
#include "io/ring.h"
#include "key/dialogue.h"
#include "plan.h"
#include "platform/platform.h"
#include "random.h"

// Seeds the generator from the minutes, seconds and hundredths of the clock.
static void seedclock(rng* r) {
    daytime t{};
    gettime(&t);
    seedrng(r, static_cast<std::uint16_t>(t.ti_min * 400 + t.ti_sec * 100 + t.ti_hund));
}

// Ends the run with the usage line unless there are exactly two arguments.
static void checkargs(int argc) {
    if (argc != 3) {
        std::puts(msg_usage_encrypt);
        std::exit(1);
    }
}

// Takes the size of src by name and reports it; refuses an input too small.
static std::int64_t takesize(const char* name) {
    std::int64_t fsize = 0;
    if (!filesize(name, &fsize)) {
        std::perror(msg_perror_prefix);
        std::exit(1);
    }
    std::printf(fmt_size, static_cast<long long>(fsize));
    if (fsize < minsize) {
        std::puts(msg_toosmall);
        std::exit(1);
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
static void writeheader(std::FILE* out, const char* name, const geometry& g) {
    putheader(out, g.wide, g.high);
    checkwrite(out, name);
}

int main(int argc, char** argv) {
    openstdfds();
    rng r{};
    seedclock(&r);
    checkargs(argc);
    const char* srcname = argv[1];
    const char* dstname = argv[2];
    std::FILE* in = openfile(srcname, "rb");
    bigreads(in);
    refuse_samefile(in, dstname);
    std::FILE* out = openfile(dstname, "wb");
    std::int64_t fsize = takesize(srcname);
    geometry g = plangeometry(fsize);
    writeheader(out, dstname, g);

    static line code;
    getcode(code, g.wide);

    encryptblocks(in, out, stdout, srcname, dstname, code, g, &r, poolsize());
    return closefiles(in, out, dstname, 0);
}
