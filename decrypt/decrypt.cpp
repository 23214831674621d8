// decrypt src dst: restores to dst the file that encrypt turned into src.
//
// The road of a file: check the command line, open both files, read and check
// the file header, ask for the password, then restore src record by record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cipher/format.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "container/header.h"
#include "decblocks.h"
#include "io/files.h"
#include "io/messages.h"
#include "io/ring.h"
#include "key/dialogue.h"
#include "platform/platform.h"

// Ends the run with the usage line unless there are exactly two arguments.
static void checkargs(int argc) {
    if (argc != 3) {
        std::puts(msg_usage_decrypt);
        std::exit(1);
    }
}

// Reads the file header; ends the run before the password is asked for when
// its version is not ours or its geometry cannot be used.
static void readheader(std::FILE* in, const char* name, std::int16_t* wide, std::int16_t* high) {
    header h = getheader(in, wide, high);
    checkread(in, name);
    if (h == header::incompatible) {
        std::puts(msg_version);
        std::exit(1);
    }
    if (h == header::damaged) {
        std::puts(msg_badheader);
        std::exit(1);
    }
}

int main(int argc, char** argv) {
    openstdfds();
    checkargs(argc);
    const char* srcname = argv[1];
    const char* dstname = argv[2];
    std::FILE* in = openfile(srcname, "rb");
    bigreads(in);
    refuse_samefile(in, dstname);
    std::FILE* out = openfile(dstname, "wb");
    std::int16_t wide = 0;
    std::int16_t high = 0;
    readheader(in, srcname, &wide, &high);

    static line code;
    getcode(code, wide);

    int status = decryptblocks(in, out, stdout, srcname, dstname, code, wide, high, poolsize());
    return closefiles(in, out, dstname, status);
}
