// decrypt src dst: restores to dst the file that encrypt turned into src.
//
// The road of a file: check the command line, open both files, read and check
// the file header, ask for the password, then restore src record by record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "container.h"
#include "files.h"
#include "format.h"
#include "messages.h"
#include "page.h"
#include "password.h"
#include "platform.h"
#include "shuffle.h"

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

// Restores src record by record: each page is read whole, unshuffled and
// unmasked, and only its first count bytes are written. Returns 0 at the
// regular end of the data, 1 when the file is cut short or damaged.
static int decryptblocks(std::FILE* in, std::FILE* out, const char* srcname, const char* dstname,
                         line* page, const std::uint8_t* code, std::int16_t wide,
                         std::int16_t high) {
    const int cells = wide * high;
    std::uint8_t rows[pagesize];
    for (long long blkn = 1;; blkn++) {
        long blkcnt = 0;
        field f = getnum(in, &blkcnt);
        checkread(in, srcname);
        if (f == field::end) {
            return 0;
        }
        if (f == field::bad) {
            std::puts(msg_badcount);
            return 1;
        }
        auto n = std::fread(rows, 1, static_cast<std::size_t>(cells), in);
        checkread(in, srcname);
        if (n < static_cast<std::size_t>(cells)) {
            std::puts(msg_truncated);
            return 1;
        }
        putrows(page, wide, rows, cells);
        unshuffle(page, code, wide, high);
        unpat(page, wide, high);
        getrows(page, wide, rows, cells);
        long keep = blkcnt < 0 ? 0 : (blkcnt > cells ? cells : blkcnt);
        std::fwrite(rows, 1, static_cast<std::size_t>(keep), out);
        checkwrite(out, dstname);
        std::printf(fmt_progress, blkn);
    }
}

int main(int argc, char** argv) {
    openstdfds();
    checkargs(argc);
    const char* srcname = argv[1];
    const char* dstname = argv[2];
    std::FILE* in = openfile(srcname, "rb");
    refuse_samefile(in, dstname);
    std::FILE* out = openfile(dstname, "wb");
    std::int16_t wide = 0;
    std::int16_t high = 0;
    readheader(in, srcname, &wide, &high);

    static line code;
    getcode(code, wide);

    static line page[maxhigh];
    int status = decryptblocks(in, out, srcname, dstname, page, code, wide, high);
    return closefiles(in, out, dstname, status);
}
