// Small helpers shared by the tests: deterministic random bytes and hex text,
// the reset of a forced set of kernels, streams over memory and temporary
// files to write to.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/blockout.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "input/instream.h"
#include "key/keyline.h"
#include "platform/platform.h"

// Builds in code the key line of the password pw (10 to 100 bytes), as the
// dialogue does once it has accepted pw.
inline void keyfrom(std::uint8_t* code, const std::string& pw) {
    std::memcpy(code, pw.data(), pw.size());
    extendkey(code, static_cast<int>(pw.size()));
}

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

// The sets of kernels that this build has and this processor runs, widest
// first, asked of the processor itself: SSE2 on any x86-64, before it AVX2
// where the processor has it, and before that the 512-bit set where it has
// AVX-512 F, BW, VL and VBMI too; the portable set alone in a build with
// PAGECRYPT_PORTABLE and on other processors.
inline std::vector<std::string> processorsets() {
#if defined(PAGECRYPT_PORTABLE) || !defined(__x86_64__)
    return {"portable"};
#else
    std::vector<std::string> sets;
    if (__builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
        __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
        __builtin_cpu_supports("avx512vbmi") != 0) {
        sets.emplace_back("avx512");
    }
    if (__builtin_cpu_supports("avx2") != 0) {
        sets.emplace_back("avx2");
    }
    sets.emplace_back("sse2");
    return sets;
#endif
}

// For a test that forces a set of kernels (usekernel): chooses again, when it
// goes, the set the process starts with, 0, however the test ends.
struct kernelsback {
    kernelsback() = default;
    kernelsback(const kernelsback&) = delete;
    kernelsback& operator=(const kernelsback&) = delete;
    ~kernelsback() {
        usekernel(0);
    }
};

// The status of the file open on fd, as the platform layer takes it; throws
// when it cannot be taken.
inline filestatus statusat(int fd) {
    filestatus st{};
    if (statusof(fd, &st) != 0) {
        throw std::runtime_error("no status of descriptor " + std::to_string(fd));
    }
    return st;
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

// The UTF-8 of a path, as the platform layer takes names.
inline std::string utf8name(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return {u.begin(), u.end()};
}

// A name in the temporary folder that no other test takes.
inline std::filesystem::path tempname() {
    static std::atomic<unsigned> made{0};
    const std::string name =
        "pagecrypt-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(made++);
    return std::filesystem::temp_directory_path() / name;
}

// A new file in the temporary folder, open for writing through the platform
// layer as the programs open dst, and removed at the end.
struct tempfile {
    std::filesystem::path path = tempname();
    int desc = -1;
    tempfile() {
        int err = 0;
        filestatus st{};
        desc = openwrite(utf8name(path).c_str(), 0600, &err);
        if (desc < 0 || statusof(desc, &st) != 0 || st.size != 0) {
            throw std::runtime_error("cannot make the temporary file " + utf8name(path));
        }
    }
    int fd() const {
        return desc;
    }
    // All its bytes, read by name.
    std::string bytes() const {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    tempfile(const tempfile&) = delete;
    tempfile& operator=(const tempfile&) = delete;
    ~tempfile() {
        closefile(desc);
        std::error_code ec;
        std::filesystem::remove(path, ec);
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
