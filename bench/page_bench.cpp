// Throughput of the page transforms for a few geometries that geometry
// planning produces: the plain rounds, the fast rounds, the mask and the
// display. Bytes per second count the cells in use of one page.
//
// The fast transforms run with the kernels the process uses by default (set 0
// of fastshuffle.h, the widest the processor has), and again with each further
// set the processor can run under a name that says which, e.g.
// fastforward/sse2/100/100 beside fastforward/100/100. PAGECRYPT_KERNELS in the
// environment, naming a set, makes it the default and leaves out the wider ones;
// a value that names none is said on standard error, as the programs say it.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "cipher/display.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "cipher/route.h"
#include "cipher/shuffle.h"
#include "run/kernelchoice.h"

namespace {

// A page and a key line of fixed pseudo-random bytes.
struct fixture {
    line code;
    line page[maxhigh];
    fixture() {
        std::mt19937 gen(1);
        for (auto& c : code) {
            c = static_cast<std::uint8_t>(gen());
        }
        for (auto& l : page) {
            for (auto& c : l) {
                c = static_cast<std::uint8_t>(gen());
            }
        }
    }
};

std::int16_t widearg(const benchmark::State& st) {
    return static_cast<std::int16_t>(st.range(0));
}

std::int16_t higharg(const benchmark::State& st) {
    return static_cast<std::int16_t>(st.range(1));
}

void setbytes(benchmark::State& st) {
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0) * st.range(1));
}

void plainshuffle(benchmark::State& st) {
    fixture f;
    for (auto _ : st) {
        shuffle_rounds(f.page, f.code, widearg(st), higharg(st));
        benchmark::DoNotOptimize(f.page);
    }
    setbytes(st);
}

void plainunshuffle(benchmark::State& st) {
    fixture f;
    for (auto _ : st) {
        unshuffle(f.page, f.code, widearg(st), higharg(st));
        benchmark::DoNotOptimize(f.page);
    }
    setbytes(st);
}

// Times one fast transform with kernel set k, with the plan for the
// benchmark's geometry made first; set 0 is in use again afterwards.
template <typename F> void fastbench(benchmark::State& st, int k, F op) {
    fixture f;
    static cipherplan plan;
    static cipherwork work;
    initwork(&work);
    usekernel(k);
    makeplan(&plan, f.code, widearg(st), higharg(st));
    for (auto _ : st) {
        op(&plan, &work, f);
        benchmark::DoNotOptimize(f.page);
    }
    usekernel(0);
    setbytes(st);
}

void fastforwardwith(benchmark::State& st, int k) {
    fastbench(st, k, [](cipherplan* plan, cipherwork* work, fixture& f) {
        fastshuffle(plan, work, f.page);
    });
}

void fastblockencryptwith(benchmark::State& st, int k) {
    fastbench(st, k, [](cipherplan* plan, cipherwork* work, fixture& f) {
        fastencrypt(plan, work, &f.page[0][0], &f.page[0][0]);
    });
}

void fastblockdecryptwith(benchmark::State& st, int k) {
    fastbench(st, k, [](cipherplan* plan, cipherwork* work, fixture& f) {
        fastdecrypt(plan, work, &f.page[0][0], &f.page[0][0]);
    });
}

void fastforward(benchmark::State& st) {
    fastforwardwith(st, 0);
}

void fastblockencrypt(benchmark::State& st) {
    fastblockencryptwith(st, 0);
}

void fastblockdecrypt(benchmark::State& st) {
    fastblockdecryptwith(st, 0);
}

void displayrows(benchmark::State& st) {
    fixture f;
    unsigned char buf[maxshow];
    for (auto _ : st) {
        benchmark::DoNotOptimize(showrows(&f.page[0][0], widearg(st), higharg(st), buf));
    }
    setbytes(st);
}

// The plan build for set k, its route included where the set has one.
void planningwith(benchmark::State& st, int k) {
    fixture f;
    static cipherplan plan;
    usekernel(k);
    for (auto _ : st) {
        makeplan(&plan, f.code, widearg(st), higharg(st));
        benchmark::DoNotOptimize(&plan);
    }
    usekernel(0);
}

void planning(benchmark::State& st) {
    planningwith(st, 0);
}

// The route alone, from a plan made without it.
void routing(benchmark::State& st) {
    fixture f;
    static cipherplan plan;
    makeplan(&plan, f.code, widearg(st), higharg(st));
    for (auto _ : st) {
        makeroute(&plan);
        benchmark::DoNotOptimize(&plan);
    }
}

void mask(benchmark::State& st) {
    fixture f;
    for (auto _ : st) {
        unpat(f.page, widearg(st), higharg(st));
        benchmark::DoNotOptimize(f.page);
    }
    setbytes(st);
}

void display(benchmark::State& st) {
    fixture f;
    unsigned char buf[maxshow];
    for (auto _ : st) {
        benchmark::DoNotOptimize(showbuf(f.page, widearg(st), higharg(st), buf));
    }
    setbytes(st);
}

// Geometries: the full page, the page of a 256 MiB input, the smallest multi-block
// page, the width floor, single-block pages of a 200-byte and a 1000-byte input.
void geometries(benchmark::internal::Benchmark* b) {
    b->Args({100, 100})
        ->Args({92, 92})
        ->Args({80, 63})
        ->Args({57, 57})
        ->Args({49, 49})
        ->Args({41, 25})
        ->Args({24, 9});
}

BENCHMARK(plainshuffle)->Apply(geometries);
BENCHMARK(plainunshuffle)->Apply(geometries);
BENCHMARK(fastforward)->Apply(geometries);
BENCHMARK(fastblockencrypt)->Apply(geometries);
BENCHMARK(fastblockdecrypt)->Apply(geometries);
BENCHMARK(displayrows)->Apply(geometries);
BENCHMARK(planning)->Apply(geometries);
BENCHMARK(routing)->Apply(geometries);
BENCHMARK(mask)->Apply(geometries);
BENCHMARK(display)->Apply(geometries);

// The fast transforms with each set of kernels after the first.
void registerkernels() {
    using fastfn = void (*)(benchmark::State&, int);
    const std::pair<const char*, fastfn> fast[] = {{"fastforward", fastforwardwith},
                                                   {"fastblockencrypt", fastblockencryptwith},
                                                   {"fastblockdecrypt", fastblockdecryptwith},
                                                   {"planning", planningwith}};
    for (const auto& [name, fn] : fast) {
        for (int k = 1; k < kernelsetcount(); k++) {
            const std::string full = std::string(name) + "/" + kernelname(k);
            benchmark::RegisterBenchmark(full.c_str(), fn, k)->Apply(geometries);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    saykernelchoice();
    registerkernels();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
