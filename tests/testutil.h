// Small helpers shared by the tests: deterministic random bytes and hex text.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "cipher/page.h"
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
