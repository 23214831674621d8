#include "targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#else
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#endif

#include "blocks/blockout.h"
#include "blocks/pipeline.h"
#include "cipher/format.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "container/header.h"
#include "container/number.h"
#include "container/record.h"
#include "decblocks.h"
#include "input/instream.h"
#include "key/keyline.h"
#include "key/readpass.h"
#include "platform/platform.h"
#include "run/messages.h"

namespace {

// Reports a finding and ends the process, which the fuzzer keeps as a crash.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) {
        fault(what);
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

namespace {

// A source that hands the bytes over in uneven pieces, as a pipe or a slow
// disk may: the size of each piece comes from a small generator.
struct pieces {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t state;
};

long frompieces(void* from, void* out, std::size_t n, int* err) {
    *err = 0; // memory does not fail
    auto* s = static_cast<pieces*>(from);
    s->state = s->state * 1103515245U + 12345U;
    const std::uint32_t r = s->state >> 16;
    // Mostly pieces of up to a few pages, some of a byte, now and then all that is asked for.
    std::size_t k = r % 8 == 0 ? n : (r % 8 == 1 ? 1 : 1 + r % 25000);
    k = k < n ? k : n;
    k = k < s->n ? k : s->n;
    std::memcpy(out, s->p, k);
    s->p += k;
    s->n -= k;
    return static_cast<long>(k);
}

// A file in memory, or where the system has none, in the temporary folder,
// that the block output writes to as it writes to dst.
struct memfile {
    int fd;
    std::string path;
};

memfile memopen() {
    memfile m{-1, ""};
#if defined(__linux__)
    m.fd = memfd_create("fuzz", MFD_CLOEXEC);
#else
    static unsigned made = 0;
    m.path =
        (std::filesystem::temp_directory_path() / ("pagecrypt-fuzz-out-" + std::to_string(made++) +
                                                   "-" + std::to_string(std::random_device{}())))
            .string();
    int err = 0;
    m.fd = openwrite(m.path.c_str(), 0600, &err);
#endif
    expect(m.fd >= 0, "cannot open an output in memory");
    return m;
}

// Everything written to the file; closes and removes it.
std::string memclose(memfile* m) {
    std::string bytes;
#if defined(__linux__)
    const off_t n = lseek(m->fd, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(n));
    expect(n == 0 || pread(m->fd, bytes.data(), bytes.size(), 0) == n, "cannot read the output");
    closefile(m->fd);
#else
    closefile(m->fd);
    std::ifstream f(m->path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    f.close();
    std::error_code ec;
    std::filesystem::remove(m->path, ec);
#endif
    return bytes;
}

// What the plain reference loop restores from a file: the genuine bytes, the
// progress text of its blocks and what ended its records.
struct restored {
    std::string dst;
    std::string con;
    dataend end;
};

// The record loop as plainly as it can be read, with the cipher's model
// rounds, each restored page checked to encrypt back to the page that was read.
restored plainloop(instream* in, const std::uint8_t* code, std::int16_t wide, std::int16_t high,
                   std::size_t size) {
    restored r{"", "", dataend::regular};
    static line page[maxhigh];
    const int cells = wide * high;
    std::uint8_t rows[pagesize];
    std::uint8_t plain[pagesize];
    for (long long blkn = 1;; blkn++) {
        std::size_t keep = 0;
        recordread got = getrecord(in, cells, rows, &keep);
        if (got != recordread::whole) {
            r.end = recordsend(got);
            return r;
        }
        putrows(page, wide, rows, cells);
        unshuffle(page, code, wide, high);
        unpat(page, wide, high);
        getrows(page, wide, plain, cells);
        r.dst.append(reinterpret_cast<const char*>(plain), keep);
        expect(r.dst.size() <= size, "more bytes restored than the file holds");
        char text[64];
        std::snprintf(text, sizeof text, fmt_progress, blkn);
        r.con += text;

        // Encrypting the restored page must give back the page that was read.
        unpat(page, wide, high);
        shuffle_rounds(page, code, wide, high);
        std::uint8_t again[pagesize];
        getrows(page, wide, again, cells);
        expect(std::memcmp(again, rows, static_cast<std::size_t>(cells)) == 0,
               "a restored page does not encrypt back to itself");
    }
}

} // namespace

void fuzz_decrypt(const std::uint8_t* data, std::size_t size) {
    instream bytes{};
    inmemory(&bytes, data, size);
    std::int16_t wide = 0;
    std::int16_t high = 0;
    if (getheader(&bytes, &wide, &high) != header::ok) {
        return;
    }
    line code;
    int clen = static_cast<int>(std::strlen(fuzzpassword));
    std::memcpy(code, fuzzpassword, static_cast<std::size_t>(clen));
    extendkey(code, clen);
    const restored want = plainloop(&bytes, code, wide, high, size);

    // The shape of the run, the reads' buffer and the pieces, from the input.
    std::uint32_t h = 2166136261U;
    for (std::size_t i = 0; i < size; i++) {
        h = (h ^ data[i]) * 16777619U;
    }
    const int workers = 1 + static_cast<int>(h % 3);
    const int batch = 1 + static_cast<int>((h >> 2) % maxbatch);
    const std::size_t caps[] = {1, 7, 4096};
    unsigned char buf[4096];
    pieces src{data, size, h >> 9};
    instream in{};
    insourced(&in, frompieces, &src, buf, caps[(h >> 7) % 3]);
    std::int16_t w = 0;
    std::int16_t hi = 0;
    expect(getheader(&in, &w, &hi) == header::ok && w == wide && hi == high,
           "the header read in pieces differs");

    // decrypt's own block loop, writing to files in memory.
    memfile dst = memopen();
    memfile con = memopen();
    blockout out{};
    outstart(&out, dst.fd, con.fd);
    pipeline* p = decryptspace(wide, high, workers, batch);
    expect(p != nullptr, "no memory for the block loop");
    loopend got = decryptblocks(p, &in, &out, code, wide, high, 0);
    pipefree(p);
    const std::string gotdst = memclose(&dst);
    const std::string gotcon = memclose(&con);
    expect(got.readerr == 0 && got.writeerr == 0, "the block loop failed on memory");
    expect(got.data == want.end, "the block loop ends its records elsewhere than the plain loop");
    expect(gotdst == want.dst, "the block loop restores other bytes than the plain loop");
    expect(gotcon == want.con, "the block loop shows other blocks than the plain loop");
}

namespace {

// One answer of the dialogue as the line rules give it, read from the whole
// input at once: the password of the line that starts at a given place, and
// where the next line starts.
struct answer {
    enum { none, tooshort, toolong, accepted } kind;
    std::string password; // what of the line the key is built from
    std::size_t next;     // where reading stops: after the line, or after the
                          // byte that made the password too long
};

// A line is everything up to its line feed or the end of the input; carriage
// returns are not part of the password, and a NUL byte ends it. At least 10
// bytes are a password; more than 100 are refused as soon as the 101st is read;
// no line at all is the end of the dialogue.
answer lineat(const std::string& input, std::size_t at) {
    if (at >= input.size()) {
        return {answer::none, "", at};
    }
    const std::size_t feed = input.find('\n', at);
    const std::string line = input.substr(at, feed == std::string::npos ? feed : feed - at);
    std::string password;
    for (std::size_t i = 0; i < line.size() && line[i] != '\0'; i++) {
        if (line[i] == '\r') {
            continue;
        }
        if (password.size() == 100) {
            return {answer::toolong, password, at + i + 1};
        }
        password += line[i];
    }
    const std::size_t next = feed == std::string::npos ? input.size() : feed + 1;
    return {password.size() < 10 ? answer::tooshort : answer::accepted, password, next};
}

} // namespace

void fuzz_readpass(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    instream bytes{};
    instream* in = &bytes;
    inmemory(in, data, size);
    // The dialogue's turns: a password too short is asked for again; one too
    // long, one accepted or the end of the input ends the dialogue.
    std::size_t at = 0;
    for (;;) {
        // Guard bytes behind the key line catch any write past its end.
        std::uint8_t buf[keylen + 16];
        std::memset(buf, 0xEE, sizeof buf);
        const int clen = readpass(in, buf);
        for (std::size_t i = keylen; i < sizeof buf; i++) {
            expect(buf[i] == 0xEE, "readpass wrote past the key line");
        }
        const answer want = lineat(input, at);
        at = want.next;
        expect(in->offset == static_cast<long long>(at), "readpass stopped elsewhere in the input");
        switch (want.kind) {
        case answer::none:
            expect(clen < 0, "a password read where the input had ended");
            return;
        case answer::toolong:
            expect(clen > keylen, "a password of more than 100 bytes not refused");
            return;
        case answer::tooshort:
        case answer::accepted:
            expect(clen == static_cast<int>(want.password.size()), "the password's length differs");
            expect(std::memcmp(buf, want.password.data(), want.password.size()) == 0,
                   "the password's bytes differ from the line");
            expect((clen >= minpass) == (want.kind == answer::accepted),
                   "the limit of 10 bytes misplaced");
            break;
        }
        if (want.kind == answer::accepted) {
            return;
        }
    }
}
