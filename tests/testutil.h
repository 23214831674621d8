// Small helpers shared by the tests: deterministic random bytes and hex text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "cipher/page.h"
#include "io/blockout.h"
#include "io/instream.h"

// Fills n bytes at p from a seeded generator, the same bytes for the same seed.
inline void randbytes(std::uint8_t* p, std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    for (std::size_t i = 0; i < n; i++) {
        p[i] = static_cast<std::uint8_t>(gen() >> 24);
    }
}

// A string of n deterministic random bytes.
inline std::string randstring(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    randbytes(reinterpret_cast<std::uint8_t*>(s.data()), n, seed);
    return s;
}

// Lowercase hex of the bytes.
inline std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::string& s) {
    return hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The cells in use of a page in row order, as a string.
inline std::string rowsof(const line* page, int wide, int high) {
    std::string s;
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            s += static_cast<char>(page[i][j]);
        }
    }
    return s;
}

// An input stream over bytes in memory, positioned at their start.
struct memstream {
    std::string bytes;
    instream s{};
    explicit memstream(std::string b) : bytes(std::move(b)) {
        inmemory(&s, bytes.data(), bytes.size());
    }
    memstream(const memstream&) = delete;
    memstream& operator=(const memstream&) = delete;
};

// A temporary file that the code under test writes through its descriptor,
// removed at the end.
struct tempfile {
    std::FILE* f = std::tmpfile();
    int fd() const {
        return fileno(f);
    }
    // All the bytes written to it so far.
    std::string bytes() const {
        std::string s;
        std::fflush(f);
        std::rewind(f);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
            s.append(buf, n);
        }
        std::fseek(f, 0, SEEK_END);
        return s;
    }
    tempfile() = default;
    tempfile(const tempfile&) = delete;
    tempfile& operator=(const tempfile&) = delete;
    ~tempfile() {
        std::fclose(f);
    }
};

// The output of a block loop: dst and the console in temporary files.
struct loopoutput {
    tempfile dst;
    tempfile con;
    blockout o{};
    loopoutput() {
        outstart(&o, dst.fd(), con.fd());
    }
};
