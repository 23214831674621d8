// The plan of the fast rounds against a plain model of it: every table of
// the plan as the model builds it by running the rounds without mixing on
// pages of cell numbers, each cell saying where its byte came from, for every
// geometry and for keys at the edges of the rotations; and the stack of the
// thread that built a plan, which keeps nothing the key derived on the way.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/mman.h>
#endif

#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/shuffle.h"
#include "keyderived.h"
#include "model.h"
#include "testutil.h"
#include "widths.h"

namespace {

using idlines = std::uint16_t[maxwide][maxhigh]; // [line][position]
using idrows = std::uint16_t[maxhigh][maxwide];  // [row][line]

// The rotation r of row a, of length n, for every column of tiles.
void modelrotations(std::uint8_t (*table)[tilerows], int a, int r, int n) {
    for (int t = 0; t < tilecols; t++) {
        table[t][a] = static_cast<std::uint8_t>((r + tileside * t) % n);
    }
}

// The plan, built one whole step at a time on pages of cell numbers.
void modelplan(cipherplan* p, const std::uint8_t* code, int wide, int high) {
    std::memset(p, 0, sizeof *p);
    p->wide = wide;
    p->high = high;
    for (int i = 0; i < wide; i++) {
        const int r = code[i] % high;
        modelrotations(p->rot, i, r, high);
        modelrotations(p->unrot, i, (high - r) % high, high);
    }
    for (int j = 0; j < high; j++) {
        const int r = j % (wide - 1) + 1;
        modelrotations(p->shift, j, r, wide);
        modelrotations(p->unshift, j, wide - r, wide);
    }
    static idlines lines;
    static idrows rows;
    const auto rowstep = [&] {
        for (int j = 0; j < high; j++) {
            for (int i = 0; i < wide; i++) {
                lines[i][j] = rows[j][(i + j % (wide - 1) + 1) % wide];
            }
        }
    };
    const auto linestep = [&] {
        for (int i = 0; i < wide; i++) {
            for (int j = 0; j < high; j++) {
                rows[j][i] = lines[i][(j + code[i]) % high];
            }
        }
    };
    const auto rowback = [&] {
        for (int j = 0; j < high; j++) {
            for (int i = 0; i < wide; i++) {
                rows[j][i] = lines[(i + wide - j % (wide - 1) - 1) % wide][j];
            }
        }
    };
    const auto lineback = [&] {
        for (int i = 0; i < wide; i++) {
            for (int j = 0; j < high; j++) {
                lines[i][(j + code[i]) % high] = rows[j][i];
            }
        }
    };
    // Forward: from the row-major work matrix after the last mix, through the
    // row step of that round and the ten rounds without mixing.
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            rows[j][i] = static_cast<std::uint16_t>(j * tilestride + i);
        }
    }
    rowstep();
    for (int k = mixrounds; k < rounds; k++) {
        linestep();
        rowstep();
    }
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            p->fwd[i * high + j] = lines[i][j];
            p->fwdrows[j * wide + i] = lines[i][j];
        }
    }
    // Reverse: from the page (line i at i * maxhigh), through the ten rounds
    // without mixing and the row step back of the next one.
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            lines[i][j] = static_cast<std::uint16_t>(i * maxhigh + j);
        }
    }
    for (int k = mixrounds; k < rounds; k++) {
        rowback();
        lineback();
    }
    rowback();
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            const int at = rows[j][i];
            p->back[j * wide + i] = rows[j][i];
            p->backrows[j * wide + i] =
                static_cast<std::uint16_t>((at % maxhigh) * wide + at / maxhigh);
        }
    }
    // What the pattern mask and the rounds make of a page of zero bytes, in
    // row order.
    line zero[maxwide] = {};
    model_unpat(zero, wide, high);
    model_shuffle(zero, code, wide, high);
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            p->zero[j * wide + i] = zero[i][j];
        }
    }
}

// The first table of the plan that differs from the model's, or "" when all
// agree; the cells past the geometry, which the plan keeps zero, included.
std::string firstdifference(const cipherplan& got, const cipherplan& want) {
#define PAGECRYPT_SAME(field)                                                                      \
    if (std::memcmp(&got.field, &want.field, sizeof got.field) != 0) {                             \
        return #field;                                                                             \
    }
    PAGECRYPT_SAME(wide)
    PAGECRYPT_SAME(high)
    PAGECRYPT_SAME(rot)
    PAGECRYPT_SAME(unrot)
    PAGECRYPT_SAME(shift)
    PAGECRYPT_SAME(unshift)
    PAGECRYPT_SAME(fwd)
    PAGECRYPT_SAME(back)
    PAGECRYPT_SAME(fwdrows)
    PAGECRYPT_SAME(backrows)
    PAGECRYPT_SAME(zero)
#undef PAGECRYPT_SAME
    return "";
}

cipherplan got;
cipherplan want;
cipherwork work;

// Builds both plans and names the first table where they part.
std::string planagainstmodel(const std::uint8_t* code, int wide, int high) {
    // Whatever the plan held before must not show in the new one.
    std::memset(&got, 0xA5, sizeof got);
    initwork(&work);
    makeplan(&got, &work, code, static_cast<std::int16_t>(wide), static_cast<std::int16_t>(high));
    modelplan(&want, code, wide, high);
    return firstdifference(got, want);
}

class PlanOfEveryGeometry : public testing::TestWithParam<widths> {};

INSTANTIATE_TEST_SUITE_P(FastPlan, PlanOfEveryGeometry, testing::ValuesIn(widthpieces), widthsname);

TEST_P(PlanOfEveryGeometry, EqualsModel) {
    line code;
    for (int wide = GetParam().first; wide <= GetParam().last; wide++) {
        for (int high = minhigh; high <= maxhigh; high++) {
            randbytes(code, sizeof code, static_cast<std::uint32_t>(wide * 389 + high));
            ASSERT_EQ(planagainstmodel(code, wide, high), "") << wide << " x " << high;
        }
    }
}

// Keys whose rotations lie at the ends of their range, and bytes that only
// their remainder by the height tells apart, on the geometries where the
// tables change shape: one row, rows shorter and longer than a tile, the
// width and height limits.
TEST(FastPlan, EqualsModelForEdgeKeys) {
    const int sides[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 99, 100};
    struct key {
        const char* name;
        int (*byte)(int i, int high);
    };
    const key keys[] = {
        {"no rotation", [](int, int) { return 0; }},
        {"largest rotation", [](int, int high) { return high - 1; }},
        {"multiples of the height", [](int i, int high) { return (i % (256 / high)) * high; }},
        {"255", [](int, int) { return 255; }},
        {"every byte value", [](int i, int) { return (i * 83 + 128) % 256; }},
    };
    line code;
    for (const key& k : keys) {
        for (int wide : sides) {
            for (int high : sides) {
                if (wide < minwide) {
                    continue;
                }
                for (int i = 0; i < maxwide; i++) {
                    code[i] = static_cast<std::uint8_t>(k.byte(i, high));
                }
                ASSERT_EQ(planagainstmodel(code, wide, high), "")
                    << k.name << ", " << wide << " x " << high;
            }
        }
    }
}

#if !defined(_WIN32)
// A plan to build, on a thread of its own.
struct buildjob {
    cipherplan* plan;
    cipherwork* work;
    const std::uint8_t* code;
    int wide;
    int high;
};

// Builds the plan of job below a pad on the thread's stack, so that what the
// thread runs on its way out, from the frames above, overwrites the pad and
// not what the builder left.
__attribute__((noinline)) void buildbelowpad(const buildjob* job) {
    volatile char pad[32768];
    pad[0] = 0;
    makeplan(job->plan, job->work, job->code, static_cast<std::int16_t>(job->wide),
             static_cast<std::int16_t>(job->high));
    pad[sizeof pad - 1] = 0;
}

void* buildthread(void* job) {
    buildbelowpad(static_cast<const buildjob*>(job));
    return nullptr;
}

// n bytes at p, read without the address sanitizer's checks: the stack of an
// ended thread, whose frames it may have left marked.
__attribute__((no_sanitize_address)) std::string unchecked(const void* p, std::size_t n) {
    std::string s(n, '\0');
    const volatile auto* from = static_cast<const volatile char*>(p);
    for (std::size_t k = 0; k < n; k++) {
        s[k] = from[k];
    }
    return s;
}

// What the stack of a thread that built the plan of job holds once the
// thread has ended: a stack of this test's own, zeroed before it started.
std::string stackafterbuild(const buildjob& job) {
    constexpr std::size_t size = std::size_t{1} << 20;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        ADD_FAILURE() << "no memory for the stack";
        return "";
    }
    pthread_attr_t attr;
    pthread_t t;
    const bool ran = pthread_attr_init(&attr) == 0 &&
                     pthread_attr_setstack(&attr, stack, size) == 0 &&
                     pthread_create(&t, &attr, buildthread, const_cast<buildjob*>(&job)) == 0 &&
                     pthread_join(t, nullptr) == 0;
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ran) << "the thread that builds the plan did not run";
    std::string bytes = unchecked(stack, size);
    munmap(stack, size);
    return bytes;
}
#endif

// Guards against the maps of places, the colouring of a route or its cells
// by source row, which the builder makes from the key on the thread's stack,
// wiped too little or not at all: once makeplan has returned, the stack below
// its caller holds not one of their rows, for every set of kernels (the routed
// plans where a set routes them) and a routed and an unrouted geometry.
TEST(FastPlan, TheStackOfItsBuilderKeepsNothingTheKeyDerived) {
#if defined(_WIN32)
    GTEST_SKIP() << "a thread on a stack of the test's own is POSIX's";
#else
    line code;
    keyfrom(code, "correct horse battery");
    static cipherplan plan;
    kernelsback restore;
    for (int k = 0; k < kernelsetcount(); k++) {
        ASSERT_TRUE(usekernel(k));
        for (const auto& [wide, high] : {std::pair{100, 100}, {57, 57}, {24, 9}}) {
            SCOPED_TRACE(std::string(kernelname(k)) + ", " + std::to_string(wide) + " x " +
                         std::to_string(high));
            const keyderived derived = keyderivedof(code, wide, high);
            initwork(&work);
            const std::string stack = stackafterbuild({&plan, &work, code, wide, high});
            for (const needles* n : {&derived.maps, &derived.route}) {
                std::vector<bool> hit(n->all.size(), false);
                findin(*n, stack, hit);
                const auto left = std::count(hit.begin(), hit.end(), true);
                EXPECT_EQ(left, 0)
                    << "of " << n->all.size() << " rows of the "
                    << (n == &derived.maps ? "maps of places" : "route") << " left on the stack";
            }
        }
    }
#endif
}

} // namespace
