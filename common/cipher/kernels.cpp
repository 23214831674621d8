// Which set of kernels the process runs: of those the build has, the ones the
// processor can run are found once, at first use, and the first of them is
// used unless usekernel says otherwise.
#include "cipher/kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cipher/fastshuffle.h"

namespace {

// The sets of this build, widest first; the last one runs on every processor
// the build is for. common/cipher/CMakeLists.txt builds the kernel files that
// go with PAGECRYPT_PORTABLE, or with its absence.
#if defined(PAGECRYPT_PORTABLE)
constexpr const roundshowkernels* built[] = {&portablekernels};
#else
constexpr const roundshowkernels* built[] = {&avx512kernels, &avx2kernels, &sse2kernels};
#endif

// The sets of the build that this processor can run, in the same order, and a
// PAGECRYPT_KERNELS that named none of them.
struct runnable {
    const roundshowkernels* set[std::size(built)];
    int count;
    const char* refused;
};

// Asks the processor the first time it is called; a static initialized in a
// function is initialized once, also when threads call it at the same time.
// A PAGECRYPT_KERNELS that names one of the sets makes it the first, as
// fastshuffle.h says; no set gives other bytes than another.
const runnable& runnablesets() {
    static const runnable sets = [] {
        runnable r{};
        for (const roundshowkernels* k : built) {
            if (k->runs()) {
                r.set[r.count++] = k;
            }
        }
        const char* want = std::getenv("PAGECRYPT_KERNELS");
        if (want == nullptr || want[0] == '\0') {
            return r;
        }
        for (int n = 0; n < r.count; n++) {
            if (std::strcmp(want, r.set[n]->name) == 0) {
                std::copy(r.set + n, r.set + r.count, r.set);
                r.count -= n;
                return r;
            }
        }
        r.refused = want;
        return r;
    }();
    return sets;
}

// The number of the set in use, in runnablesets().
std::atomic<int> chosen{0};

} // namespace

void clearregisters() {
#if defined(PAGECRYPT_PORTABLE)
    portableclearregisters();
#else
    static void (*const clear)() = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") != 0) {
            return avx512clearregisters;
        }
        return __builtin_cpu_supports("avx") != 0 ? avxclearregisters : sse2clearregisters;
    }();
    clear();
#endif
}

const roundshowkernels& kernels() {
    return *runnablesets().set[chosen.load(std::memory_order_relaxed)];
}

int kernelinuse() {
    return chosen.load(std::memory_order_relaxed);
}

const roundshowkernels& kernelset(int n) {
    return *runnablesets().set[n];
}

int kernelsetcount() {
    return runnablesets().count;
}

const char* kernelname(int n) {
    return n >= 0 && n < runnablesets().count ? runnablesets().set[n]->name : nullptr;
}

const char* refusedkernels() {
    return runnablesets().refused;
}

bool usekernel(int n) {
    if (n < 0 || n >= runnablesets().count) {
        return false;
    }
    chosen.store(n, std::memory_order_relaxed);
    return true;
}
