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

// The sets of the build that this processor can run, in the same order.
struct runnable {
    const roundshowkernels* set[std::size(built)];
    int count;
};

// Asks the processor the first time it is called; a static initialized in a
// function is initialized once, also when threads call it at the same time.
// PAGECRYPT_KERNELS in the environment, the name of a set that the processor
// can run, makes that one the first: the sets before it are left out, so that
// a whole run can be timed with a narrower set. Any other value changes
// nothing; no set gives other bytes than another.
const runnable& runnablesets() {
    static const runnable sets = [] {
        runnable r{};
        for (const roundshowkernels* k : built) {
            if (k->runs()) {
                r.set[r.count++] = k;
            }
        }
        const char* want = std::getenv("PAGECRYPT_KERNELS");
        for (int n = 0; want != nullptr && n < r.count; n++) {
            if (std::strcmp(want, r.set[n]->name) == 0) {
                std::copy(r.set + n, r.set + r.count, r.set);
                r.count -= n;
                break;
            }
        }
        return r;
    }();
    return sets;
}

// The number of the set in use, in runnablesets().
std::atomic<int> chosen{0};

} // namespace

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

bool usekernel(int n) {
    if (n < 0 || n >= runnablesets().count) {
        return false;
    }
    chosen.store(n, std::memory_order_relaxed);
    return true;
}
