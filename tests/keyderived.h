// What the plan's builder derives from the key on its way to the plan, as it
// lies in the builder's memory, to look for where it must not stay: the tests
// of the stack of a thread that built a plan (unit/fastplan_test.cpp) and of
// the memory of a run (fault/marks_test.cpp). With it, the search: byte
// strings of 8 bytes or more found in memory by their first 8 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"

// Byte strings of 8 bytes or more to look for, with the first two bytes of
// each in a table of their own, which turns most places away at one look.
struct needles {
    std::vector<std::string> all;
    std::unordered_multimap<std::uint64_t, std::size_t> byprefix;
    std::vector<unsigned char> starts = std::vector<unsigned char>(1 << 16, 0);
    std::size_t longest = 0;

    static std::uint64_t prefix(const char* p) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static unsigned firsttwo(const char* p) {
        return static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8;
    }
    void add(const std::string& s) {
        byprefix.emplace(prefix(s.data()), all.size());
        starts[firsttwo(s.data())] = 1;
        all.push_back(s);
        longest = std::max(longest, s.size());
    }
};

// Marks in hit each needle that the bytes hold whole.
inline void findin(const needles& n, std::string_view bytes, std::vector<bool>& hit) {
    if (n.all.size() == 1) {
        if (bytes.find(n.all[0]) != std::string_view::npos) {
            hit[0] = true;
        }
        return;
    }
    for (std::size_t at = 0; at + sizeof(std::uint64_t) <= bytes.size(); at++) {
        if (n.starts[needles::firsttwo(bytes.data() + at)] == 0) {
            continue;
        }
        const auto [first, last] = n.byprefix.equal_range(needles::prefix(bytes.data() + at));
        for (auto k = first; k != last; ++k) {
            const std::string& s = n.all[k->second];
            if (bytes.size() - at >= s.size() && bytes.compare(at, s.size(), s) == 0) {
                hit[k->second] = true;
            }
        }
    }
}

// A map of places as the plan's builder makes it: for line a, position b (at
// a * 128 + b) a place of the same numbering.
using placemap = std::vector<std::uint16_t>;
inline constexpr int placebits = 7;

// One forward round without mixing followed back, for every place in use:
// where the byte that the round leaves at line a, position b stood before it.
inline placemap roundback(const cipherplan& plan) {
    placemap before(std::size_t{maxwide} << placebits);
    for (int a = 0; a < plan.wide; a++) {
        for (int b = 0; b < plan.high; b++) {
            int from = a + plan.shift[0][b];
            from -= from >= plan.wide ? plan.wide : 0;
            int at = b + plan.rot[0][from];
            at -= at >= plan.high ? plan.high : 0;
            before[a << placebits | b] = static_cast<std::uint16_t>(from << placebits | at);
        }
    }
    return before;
}

// first, then then.
inline placemap compose(const cipherplan& plan, const placemap& first, const placemap& then) {
    placemap out(first.size());
    for (int a = 0; a < plan.wide; a++) {
        for (int b = 0; b < plan.high; b++) {
            out[a << placebits | b] = then[first[a << placebits | b]];
        }
    }
    return out;
}

// What the builder derives from the key line code for a geometry, with the
// set of kernels in use: the rows of its maps of places (one round followed
// back, twice, four and five times; line a's places of the positions in use,
// 16 bits each), and for a routed plan the rows of its colouring (for each
// target row the source row of each colour, for each source row the target
// row of each colour) and the source rows of the cells of each target row.
// The maps are checked against the plan they lead to.
struct keyderived {
    needles maps;
    needles route;
};

inline keyderived keyderivedof(const std::uint8_t* code, int wide, int high) {
    keyderived k;
    static cipherplan plan;
    static cipherwork work;
    initwork(&work);
    makeplan(&plan, &work, code, static_cast<std::int16_t>(wide), static_cast<std::int16_t>(high));
    const placemap once = roundback(plan);
    const placemap twice = compose(plan, once, once);
    const placemap four = compose(plan, twice, twice);
    const placemap five = compose(plan, four, once);
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            const int place = five[five[i << placebits | j]];
            const int b = place & ((1 << placebits) - 1);
            int a = (place >> placebits) + plan.shift[0][b];
            a -= a >= wide ? wide : 0;
            EXPECT_EQ(plan.fwd[i * high + j], b * tilestride + a)
                << "the maps of places are not those that gave the plan";
        }
    }
    for (const placemap* m : {&once, &twice, &four, &five}) {
        for (int a = 0; a < wide; a++) {
            const auto row = m->begin() + (a << placebits);
            k.maps.add(std::string(reinterpret_cast<const char*>(&*row),
                                   static_cast<std::size_t>(high) * sizeof(std::uint16_t)));
        }
    }
    if (plan.route.on) {
        for (int v = 0; v < high; v++) {
            std::string srcof;
            std::string tgtof;
            std::string srcrows;
            for (int c = 0; c < wide; c++) {
                srcof += static_cast<char>(plan.route.fwd[1][c][v]);
                tgtof += static_cast<char>(plan.route.back[1][c][v]);
                srcrows += static_cast<char>(plan.fwdrows[v * wide + c] / tilestride);
            }
            k.route.add(srcof);
            k.route.add(tgtof);
            k.route.add(srcrows);
        }
    }
    return k;
}
