// The block loops' expected output, made through the model of the cipher:
// a fixed key line, each block's record, page display and progress message,
// and the geometry of a file, for the tests of the block loops of both
// programs (blockloop_test.cpp, blockout_test.cpp); and src at places in
// memory, as the loops read a regular file.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/pipeline.h"
#include "blocks/placed.h"
#include "encblocks.h"
#include "key/keyline.h"
#include "model.h"
#include "run/messages.h"
#include "testutil.h"

// Runs a block loop in the pipeline p made for it and frees p behind it, as
// the programs' main does: the loop with p and the rest of args.
template <class Loop, class... Args> loopend runblocks(Loop loop, pipeline* p, Args... args) {
    loopend e = loop(p, args...);
    pipefree(p);
    return e;
}

// The key line of a fixed password.
struct key {
    line code = {};
    key() {
        keyfrom(code, "a long password");
    }
};

// One encrypted block as the model makes it.
struct block {
    std::string record;  // count field and page bytes
    std::string display; // page display
    std::string progress;
};

inline std::string progressof(long long blkn) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt_progress, blkn);
    return buf;
}

// Encrypts data block by block through the model, filler drawn from a
// generator with the given seed, on a page that starts out zero.
inline std::vector<block> modelblocks(const std::string& data, const std::uint8_t* code, int wide,
                                      int high, std::uint16_t seed) {
    std::vector<block> out;
    line page[100] = {};
    rng r{};
    seedrng(&r, seed);
    const auto cells = static_cast<std::size_t>(wide) * static_cast<std::size_t>(high);
    for (std::size_t pos = 0; pos < data.size(); pos += cells) {
        std::size_t n = std::min(cells, data.size() - pos);
        for (std::size_t p = 0; p < cells; p++) {
            if (p < n) {
                page[p % wide][p / wide] = static_cast<std::uint8_t>(data[pos + p]);
            } else {
                int r1 = nextrng(&r);
                int r2 = nextrng(&r);
                page[p % wide][p / wide] = page[r1 % wide][r2 % high];
            }
        }
        model_unpat(page, wide, high);
        model_shuffle(page, code, wide, high);
        out.push_back({std::to_string(n) + "," + rowsof(page, wide, high),
                       model_show(page, wide, high),
                       progressof(static_cast<long long>(out.size()) + 1)});
    }
    return out;
}

inline geometry geom(int wide, int high, std::size_t size) {
    auto cells = static_cast<std::size_t>(wide) * static_cast<std::size_t>(high);
    return geometry{static_cast<std::int16_t>(wide),
                    static_cast<std::int16_t>(high),
                    0,
                    false,
                    static_cast<std::int64_t>((size - 1) % cells + 1),
                    static_cast<std::int64_t>((size + cells - 1) / cells)};
}

// Sizes around whole blocks and whole batches of eight blocks, and, where the
// blocks are small enough to make many of them cheap, of 32 blocks.
inline std::vector<std::size_t> sizesfor(int cells) {
    std::vector<std::size_t> sizes;
    for (int blocks : {1, 2, 7, 8, 9, 17, 32, 33, 65}) {
        if (blocks >= 32 && cells > 57 * 57) {
            continue;
        }
        for (int d : {-1, 0, 1}) {
            sizes.push_back(static_cast<std::size_t>(blocks * cells + d));
        }
    }
    return sizes;
}

// The whole output of a file encrypted through the model.
struct expected {
    std::string records;  // every record, one behind the other
    std::string console;  // every page display and progress message
    std::string progress; // every progress message
};

inline expected expect(const std::vector<block>& blocks) {
    expected e;
    for (const block& b : blocks) {
        e.records += b.record;
        e.console += b.display + b.progress;
        e.progress += b.progress;
    }
    return e;
}

// src at places in memory: bytes read at any place by any thread, at most
// most bytes a read (0: all that are asked for), as a file may give fewer;
// from byte failat on (when not -1) every read fails with EIO, as a disk that
// cannot read a sector would, after the bytes before it.
struct memplaces {
    std::string bytes;
    std::size_t most = 0;
    long long failat = -1;
    placedsrc src{};
    explicit memplaces(std::string b, std::size_t m = 0, long long fail = -1)
        : bytes(std::move(b)), most(m), failat(fail), src{read, this} {}
    memplaces(const memplaces&) = delete;
    memplaces& operator=(const memplaces&) = delete;
    static long read(void* from, void* p, std::size_t n, std::int64_t at, int* err) {
        auto* m = static_cast<memplaces*>(from);
        if (m->failat >= 0 && at >= m->failat) {
            *err = EIO;
            return -1;
        }
        const auto size = static_cast<std::int64_t>(m->bytes.size());
        const std::int64_t end = m->failat >= 0 && m->failat < size ? m->failat : size;
        if (at >= end) {
            return 0;
        }
        std::size_t k = std::min(n, static_cast<std::size_t>(end - at));
        k = m->most > 0 ? std::min(k, m->most) : k;
        std::memcpy(p, m->bytes.data() + at, k);
        return static_cast<long>(k);
    }
};
