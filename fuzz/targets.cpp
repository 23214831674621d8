#include "targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <filesystem>
#include <random>
#include <string>
#endif

#include "cipher/format.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "container/header.h"
#include "container/number.h"
#include "io/instream.h"
#include "key/keyline.h"
#include "key/readpass.h"

namespace {

// Reports a finding and ends the process, which the fuzzer keeps as a crash.
[[noreturn]] void found(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) {
        found(what);
    }
}

// A C library stream over the input bytes, for the formatted input that the
// number reader is compared with: in memory where the C library can, else in
// a temporary file. On Windows that file goes to the temporary folder and is
// removed when it is closed (mode D): msvcrt's tmpfile makes its file in the
// root of the drive, where a user may not write.
std::FILE* referencestream(const std::uint8_t* data, std::size_t size) {
#if defined(__GLIBC__)
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
#else
#if defined(_WIN32)
    static unsigned made = 0;
    const std::filesystem::path name =
        std::filesystem::temp_directory_path() /
        ("pagecrypt-fuzz-" + std::to_string(made++) + "-" + std::to_string(std::random_device{}()));
    std::FILE* f = _wfopen(name.c_str(), L"w+bD");
#else
    std::FILE* f = std::tmpfile();
#endif
    if (f != nullptr) {
        expect(std::fwrite(data, 1, size, f) == size, "cannot write the reference stream");
        std::rewind(f);
    }
#endif
    expect(f != nullptr, "cannot open the reference stream");
    return f;
}

} // namespace

void fuzz_header(const std::uint8_t* data, std::size_t size) {
    instream bytes{};
    instream* in = &bytes;
    inmemory(in, data, size);
    std::int16_t wide = -1;
    std::int16_t high = -1;
    header h = getheader(in, &wide, &high);
    if (h == header::ok) {
        expect(wide >= minwide && wide <= maxwide, "header width out of its limits");
        expect(high >= minhigh && high <= maxhigh, "header height out of its limits");
    } else {
        expect(wide == -1 && high == -1, "a refused header changed the geometry");
    }
    // The count fields: every read must agree with the C library's formatted
    // input on where it stops, and on the number when it fits 16 bits.
    std::FILE* ref = referencestream(data, size);
    expect(std::fseek(ref, static_cast<long>(in->offset), SEEK_SET) == 0, "fseek failed");
    for (;;) {
        long value = 123456;
        field f = getnum(in, &value);
        long pos = static_cast<long>(in->offset);
        int v = 0;
        int got = std::fscanf(ref, "%d", &v);
        bool comma = false;
        if (got == 1) {
            int c = std::getc(ref);
            if (c == ',') {
                comma = true;
            } else if (c != EOF) {
                std::ungetc(c, ref);
            }
        }
        long refpos = std::ftell(ref);
        expect(pos == refpos, "getnum stopped elsewhere than formatted input");
        // A sign with the end of the file behind it is the end of the data by
        // the reading rules, where the C library reports a failed match.
        if (got == EOF || (got == 0 && std::feof(ref) != 0)) {
            expect(f == field::end, "end of data not reported as the end");
            break;
        }
        if (got == 0) {
            expect(f == field::bad && value == 123456, "a field without digits was taken");
        } else {
            bool atend = std::feof(ref) != 0;
            expect(f == ((comma || atend) ? field::got : field::bad), "wrong field result");
            expect(value >= -99999 && value <= 99999, "count beyond its stored range");
            if (v >= -INT16_MAX && v <= INT16_MAX && value != 99999 && value != -99999) {
                expect(value == v, "count differs from formatted input");
            }
        }
        // Step over the byte that stopped the read, as a reader that goes on would.
        if (f == field::bad) {
            int c = ingetc(in);
            expect(c == std::getc(ref), "streams out of step");
            if (c < 0) {
                break;
            }
        }
    }
    std::fclose(ref);
}

void fuzz_decrypt(const std::uint8_t* data, std::size_t size) {
    instream bytes{};
    instream* in = &bytes;
    inmemory(in, data, size);
    std::int16_t wide = 0;
    std::int16_t high = 0;
    if (getheader(in, &wide, &high) != header::ok) {
        return;
    }
    line code;
    int clen = static_cast<int>(std::strlen(fuzzpassword));
    std::memcpy(code, fuzzpassword, static_cast<std::size_t>(clen));
    extendkey(code, clen);

    // The record loop of decrypt, with the checks of a fuzz target.
    static line page[maxhigh];
    const int cells = wide * high;
    std::uint8_t rows[pagesize];
    std::uint8_t plain[pagesize];
    std::size_t written = 0;
    for (;;) {
        long blkcnt = 0;
        field f = getnum(in, &blkcnt);
        if (f != field::got) {
            break;
        }
        auto n = inread(in, rows, static_cast<std::size_t>(cells));
        if (n < static_cast<std::size_t>(cells)) {
            break;
        }
        putrows(page, wide, rows, cells);
        unshuffle(page, code, wide, high);
        unpat(page, wide, high);
        getrows(page, wide, plain, cells);
        long keep = blkcnt < 0 ? 0 : (blkcnt > cells ? cells : blkcnt);
        written += static_cast<std::size_t>(keep);
        expect(written <= size, "more bytes restored than the file holds");

        // Encrypting the restored page must give back the page that was read.
        unpat(page, wide, high);
        shuffle_rounds(page, code, wide, high);
        std::uint8_t again[pagesize];
        getrows(page, wide, again, cells);
        expect(std::memcmp(again, rows, static_cast<std::size_t>(cells)) == 0,
               "a restored page does not encrypt back to itself");
    }
}

void fuzz_readpass(const std::uint8_t* data, std::size_t size) {
    instream bytes{};
    instream* in = &bytes;
    inmemory(in, data, size);
    std::size_t at = 0; // where the plain reading stands in the input
    for (;;) {
        // Guard bytes behind the key line catch any write past its end.
        std::uint8_t buf[keylen + 16];
        std::memset(buf, 0xEE, sizeof buf);
        int clen = readpass(in, buf);
        for (std::size_t i = keylen; i < sizeof buf; i++) {
            expect(buf[i] == 0xEE, "readpass wrote past the key line");
        }

        // The plain reading: the line's bytes up to its line feed, carriage
        // returns dropped, the password ending at the first NUL; a password
        // known to be longer than keylen stops the reading at once.
        int want = at < size ? 0 : -1;
        std::uint8_t pass[keylen];
        bool ended = false;
        while (at < size) {
            std::uint8_t c = data[at++];
            if (c == '\n') {
                break;
            }
            if (ended || c == '\r') {
                continue;
            }
            if (c == '\0') {
                ended = true;
                continue;
            }
            if (want == keylen) {
                want = keylen + 1;
                break;
            }
            pass[want++] = c;
        }
        expect(clen == want, "password length differs from the line rules");
        expect(in->offset == static_cast<long long>(at), "readpass read past its line");
        if (clen < 0) {
            break;
        }
        if (clen <= keylen) {
            expect(std::memcmp(buf, pass, static_cast<std::size_t>(clen)) == 0,
                   "password bytes differ from the line");
        }
    }
}
