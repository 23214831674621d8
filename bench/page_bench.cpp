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
//
// The passes of the fast block transforms are timed one at a time as well,
// each with every set the processor can run (pass/<pass>/<set>/wide/high), on
// the work area of a plan for the geometry; with the cells they move per
// processor cycle (bytes_per_cycle) and the cycles they take (cycles), from
// the clock of the core measured once as the benchmark starts.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "cipher/display.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/kernels.h"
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

// The clock of the core that runs the benchmark, in cycles per second: a chain
// of dependent additions, one cycle each, timed; 0 where the benchmark does
// not know the processor's additions.
double coreclock() {
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr long steps = 50000000;
    double best = 0;
    for (int rep = 0; rep < 3; rep++) {
        std::uint64_t x = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (long n = 0; n < steps; n++) {
#if defined(__x86_64__)
            asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
#else
            asm volatile("add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1"
                         : "+r"(x));
#endif
        }
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        const double hz = 4.0 * steps / t.count();
        best = hz > best ? hz : best;
    }
    return best;
#else
    return 0;
#endif
}

const double clockhz = coreclock();

// The steady clock, in seconds: the benchmarks are meant to run pinned to a
// core (taskset), where it counts the time of the thread.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The cells per cycle and the cycles of one iteration, from the time since
// start that the loop of the benchmark took.
void setcycles(benchmark::State& st, double start) {
    const double took = seconds() - start;
    if (clockhz > 0 && took > 0 && st.iterations() > 0) {
        const double cycles = took * clockhz / static_cast<double>(st.iterations());
        st.counters["cycles"] = cycles;
        st.counters["bytes_per_cycle"] = static_cast<double>(st.range(0) * st.range(1)) / cycles;
    }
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
    makeplan(&plan, &work, f.code, widearg(st), higharg(st));
    const double start = seconds();
    for (auto _ : st) {
        op(&plan, &work, f);
        benchmark::DoNotOptimize(f.page);
    }
    usekernel(0);
    setbytes(st);
    setcycles(st, start);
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
    static cipherwork work;
    initwork(&work);
    usekernel(k);
    for (auto _ : st) {
        makeplan(&plan, &work, f.code, widearg(st), higharg(st));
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
    static cipherwork work;
    initwork(&work);
    makeplan(&plan, &work, f.code, widearg(st), higharg(st));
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

// One pass of a block transform: set k's kernels on the work area and the
// block of a plan, as the drivers (fastshuffle.cpp) run it.
using passfn = void (*)(const roundshowkernels& k, const cipherplan* plan, cipherwork* work,
                        std::uint8_t* block);

// The passes of the drivers, by name. A pass that the set lacks (a route on
// a set without row permutes) does nothing but is not registered.
struct passcase {
    const char* name;
    bool routed; // runs only on routed plans
    bool fused;  // runs only with plans whose rounds run in one pass
    passfn run;
};

const passcase passes[] = {
    // encrypt's first pass: the block's rows into lines
    {"first", false, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t* block) {
         if (k.fromblock != nullptr) {
             k.fromblock(block, plan->high, plan->wide, worklines(work), workspill(work));
         } else {
             for (int j = 0; j < plan->high; j++) {
                 std::memcpy(workrows(work) + j * tilestride,
                             block + static_cast<std::ptrdiff_t>(j) * plan->wide,
                             static_cast<std::size_t>(plan->wide));
             }
             k.transpose(workrows(work), nullptr, plan->high, plan->wide, worklines(work),
                         mixing::none, workspill(work));
         }
     }},
    // a mixing round forward, its line step with the mix, then its row step
    {"linestep", false, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         k.transpose(worklines(work), plan->rot, plan->wide, plan->high, workrows(work),
                     mixing::mixdst, workspill(work));
     }},
    {"rowstep", false, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         k.transpose(workrows(work), plan->shift, plan->high, plan->wide, worklines(work),
                     mixing::none, workspill(work));
     }},
    // the same in reverse
    {"rowstepback", false, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         k.transpose(workrows(work), plan->unshift, plan->high, plan->wide, worklines(work),
                     mixing::mixsrc, workspill(work));
     }},
    {"linestepback", false, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         k.transpose(worklines(work), plan->unrot, plan->wide, plan->high, workrows(work),
                     mixing::none, workspill(work));
     }},
    // a mixing round in one pass, forward and back
    {"round", false, true,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         const cipherskew& w = plan->skew;
         k.round(worklines(work), w.pieces[static_cast<int>(skewread::forward)], w.wrap, w.steps,
                 plan->wide, plan->high, false, workrows(work));
     }},
    {"roundback", false, true,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         const cipherskew& w = plan->skew;
         k.round(worklines(work), w.pieces[static_cast<int>(skewread::back)], w.wrap, w.steps,
                 plan->wide, plan->high, true, workrows(work));
     }},
    // a pass of the route within rows, one of its transposes, and its last
    // pass into the block
    {"routepermute", true, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         k.permuterows(workrows(work), tilestride, plan->wide, plan->route.fwd[0][0], plan->high,
                       plan->wide, nullptr, worklines(work), tilestride);
     }},
    {"routetranspose", true, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t*) {
         k.transpose(worklines(work), nullptr, plan->high, plan->wide, workrows(work), mixing::none,
                     workspill(work));
     }},
    {"routelast", true, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t* block) {
         k.permuterows(workrows(work), tilestride, plan->wide, plan->route.fwd[2][0], plan->high,
                       plan->wide, plan->zero, block, plan->wide);
     }},
    // decrypt's last pass: lines into the block's rows
    {"last", false, false,
     [](const roundshowkernels& k, const cipherplan* plan, cipherwork* work, std::uint8_t* block) {
         if (k.toblock != nullptr) {
             k.toblock(worklines(work), plan->unrot, plan->wide, plan->high, block,
                       workspill(work));
         } else {
             k.transpose(worklines(work), plan->unrot, plan->wide, plan->high, workrows(work),
                         mixing::none, workspill(work));
             for (int j = 0; j < plan->high; j++) {
                 std::memcpy(block + static_cast<std::ptrdiff_t>(j) * plan->wide,
                             workrows(work) + j * tilestride, static_cast<std::size_t>(plan->wide));
             }
         }
     }},
};

// Times pass p with set k.
void passwith(benchmark::State& st, int k, const passcase* p) {
    fixture f;
    static cipherplan plan;
    static cipherwork work;
    initwork(&work);
    usekernel(k);
    makeplan(&plan, &work, f.code, widearg(st), higharg(st));
    const roundshowkernels& set = kernelset(k);
    if (p->routed && !plan.route.on) {
        st.SkipWithError("no route at this height");
    }
    if (p->fused && !plan.skew.on) {
        st.SkipWithError("no rounds in one pass at this width");
    }
    const double start = seconds();
    for (auto _ : st) {
        p->run(set, &plan, &work, &f.page[0][0]);
        benchmark::DoNotOptimize(&work);
        benchmark::DoNotOptimize(f.page);
    }
    usekernel(0);
    setbytes(st);
    setcycles(st, start);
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
    for (const passcase& p : passes) {
        for (int k = 0; k < kernelsetcount(); k++) {
            if ((p.routed && kernelset(k).permuterows == nullptr) ||
                (p.fused && kernelset(k).round == nullptr)) {
                continue;
            }
            const std::string full = std::string("pass/") + p.name + "/" + kernelname(k);
            benchmark::RegisterBenchmark(full.c_str(), passwith, k, &p)->Apply(geometries);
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
