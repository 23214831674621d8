// The set of kernels that a run takes: the one that PAGECRYPT_KERNELS names,
// where this processor runs it, else the widest that it runs, a value that
// names none told once on standard error; in both programs and the benchmark,
// with the same bytes from every set; and only a set that the processor has,
// on an emulated processor without AVX2 and AVX-512. The selection itself is
// checked in process by unit/fastshuffle_test.cpp, under each value of a table
// that tests/CMakeLists.txt gives it, and here under that processor.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "expect.h"
#include "run.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

// A file that fills its pages (98 x 96, 32 blocks): no filler, so that every
// run of encrypt writes the same bytes.
std::string wholepages() {
    std::string src(301056, '\0');
    for (std::size_t n = 0; n < src.size(); n++) {
        src[n] = static_cast<char>(n * 7 + n / 251);
    }
    return src;
}
constexpr int wholeblocks = 32;

// What a run says on standard error of a PAGECRYPT_KERNELS that names none of
// the sets a processor runs (widest first), or "" for one that names one of
// them, for an empty one and for none.
std::string said(const std::optional<std::string>& value, const std::vector<std::string>& sets) {
    if (!value || value->empty() || std::find(sets.begin(), sets.end(), *value) != sets.end()) {
        return "";
    }
    std::string names;
    for (const std::string& s : sets) {
        names += (names.empty() ? "" : ", ") + s;
    }
    return "PAGECRYPT_KERNELS=\"" + *value +
           "\" names no set of kernels that this processor runs (" + names + "): the widest, " +
           sets[0] + ", is used\n";
}

// The values of the table: none, an empty one, every set name of any build,
// and names that are none (another case, a dash, a space behind one).
std::vector<std::optional<std::string>> kernelvalues() {
    return {std::nullopt, "",     "avx512",  "avx2",  "sse2",
            "portable",   "AVX2", "avx-512", "avx2 ", "xyz"};
}

std::string shown(const std::optional<std::string>& v) {
    return v ? "PAGECRYPT_KERNELS=\"" + *v + "\"" : "PAGECRYPT_KERNELS unset";
}

// Both programs under each value: the same console and bytes as ever, with
// the one line on standard error where the value names no set here.
TEST(KernelChoice, AValueThatNamesNoSetIsToldOnceAndTheWidestRuns) {
    const std::string src = wholepages();
    const std::string enc = encryptrun(src, pw);
    const parsed p = parsefile(enc);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(wholeblocks));
    const std::string encout = startup(301056, 98, 96, 9408) + dialogue() + blocksshown(p);
    const std::string decout = dialogue() + progressupto(wholeblocks);
    const std::vector<std::string> sets = processorsets();
    for (const auto& value : kernelvalues()) {
        SCOPED_TRACE(shown(value));
        scopedenv env("PAGECRYPT_KERNELS", value);
        const std::string err = said(value, sets);
        // clang-format off
        checkcase(encryptbin(), {.name = "encrypt", .files = {{"a", src}}, .args = {"a", "b"},
                  .input = pw, .out = encout, .err = err, .status = 0,
                  .after = {{"a", src}, {"b", enc}}});
        checkcase(decryptbin(), {.name = "decrypt", .files = {{"b", enc}}, .args = {"b", "c"},
                  .input = pw, .out = decout, .err = err, .status = 0,
                  .after = {{"b", enc}, {"c", src}}});
        // clang-format on
    }
}

// The line is said only once the run knows that its standard error goes into
// neither of its files: with it appended to dst, the refusal goes to standard
// output, and dst keeps its bytes.
TEST(KernelChoice, NothingIsToldIntoAFileOfTheRun) {
    if (windowsprograms()) {
        GTEST_SKIP() << "wine hands a standard stream that the shell sent into a file to a Windows "
                        "program as a character device, which is no file of the run";
    }
    const std::string src = wholepages();
    const std::string old = "the bytes that were there before";
    scopedenv env("PAGECRYPT_KERNELS", "xyz");
    const std::string refusal = "The console output goes into the output file - abort\n";
    for (const std::string& prog : {encryptbin(), decryptbin()}) {
        SCOPED_TRACE(prog);
        // clang-format off
        checkcase("/bin/sh", {.name = "2>> dst", .files = {{"a", src}, {"b", old}},
                  .args = {"-c", "exec \"$0\" a b 2>>b", prog}, .input = pw, .out = refusal,
                  .err = "", .status = 1, .after = {{"a", src}, {"b", old}}});
        // clang-format on
    }
}

#if defined(PAGE_BENCH)
// The benchmark under each value: told the same way, it times every set from
// the widest on, or from the one named on; the default is the first of them
// and the others are listed under their names.
TEST(KernelChoice, TheBenchmarkTimesTheSetsFromTheOneItWasGiven) {
    const std::vector<std::string> sets = processorsets();
    for (const auto& value : kernelvalues()) {
        SCOPED_TRACE(shown(value));
        scopedenv env("PAGECRYPT_KERNELS", value);
        scratch s;
        runresult r =
            runprog(PAGE_BENCH, {"--benchmark_list_tests=true", "--benchmark_filter=^fastforward/"},
                    "", s.dir);
        EXPECT_EQ(r.err, said(value, sets));
        EXPECT_EQ(r.status, 0);
        auto from = value ? std::find(sets.begin(), sets.end(), *value) : sets.end();
        from = from == sets.end() ? sets.begin() : from;
        for (auto k = sets.begin(); k != sets.end(); ++k) {
            const bool listed = r.out.find("fastforward/" + *k + "/100/100\n") != std::string::npos;
            EXPECT_EQ(listed, k > from) << *k;
        }
    }
}
#endif

// The path of qemu-x86_64 on the PATH, to run the programs of this build on an
// emulated processor that has SSE2 and neither AVX2 nor AVX-512 (a Nehalem);
// "" with the reason in why where it cannot.
std::string nehalemrunner(std::string* why) {
#if !defined(__x86_64__)
    *why = "the build is not for x86-64";
    return "";
#else
    if (windowsprograms()) {
        *why = "the programs under test are the Windows programs";
        return "";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    *why = "the programs are built with a sanitizer, whose shadow memory qemu-user cannot map";
    return "";
#endif
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path qemu =
            std::filesystem::path(dir.empty() ? "." : dir) / "qemu-x86_64";
        std::error_code ec;
        if (std::filesystem::is_regular_file(qemu, ec)) {
            return qemu.string();
        }
    }
    *why = "no qemu-x86_64 on the PATH (Debian's package qemu-user has it)";
    return "";
#endif
}

// The arguments that run prog with args on the emulated processor.
std::vector<std::string> onnehalem(const std::string& prog, std::vector<std::string> args) {
    args.insert(args.begin(), {"-cpu", "Nehalem", prog});
    return args;
}

// Both programs on a processor without AVX2 and AVX-512: they run the SSE2
// set, with the console and the bytes of this processor's widest set; a file
// with filler comes back whole, and a set asked for that the processor lacks
// is told as any other that it does not run.
TEST(KernelChoice, AProcessorWithoutTheWiderSetsRunsTheNarrowest) {
    std::string why;
    const std::string qemu = nehalemrunner(&why);
    if (qemu.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string src = wholepages();
    const std::string enc = encryptrun(src, pw);
    const parsed p = parsefile(enc);
    ASSERT_TRUE(p.ok);
    const std::string encout = startup(301056, 98, 96, 9408) + dialogue() + blocksshown(p);
    const std::string decout = dialogue() + progressupto(wholeblocks);
    const std::string enc2 = builtencryptbin();
    const std::string dec2 = builtdecryptbin();
    for (const std::optional<std::string>& value :
         std::vector<std::optional<std::string>>{std::nullopt, "avx2", "avx512", "sse2"}) {
        SCOPED_TRACE(shown(value));
        scopedenv env("PAGECRYPT_KERNELS", value);
        const std::string err = said(value, {"sse2"});
        // clang-format off
        checkcase(qemu, {.name = "encrypt", .files = {{"a", src}},
                  .args = onnehalem(enc2, {"a", "b"}), .input = pw, .out = encout, .err = err,
                  .status = 0, .after = {{"a", src}, {"b", enc}}});
        checkcase(qemu, {.name = "decrypt", .files = {{"b", enc}},
                  .args = onnehalem(dec2, {"b", "c"}), .input = pw, .out = decout, .err = err,
                  .status = 0, .after = {{"b", enc}, {"c", src}}});
        // clang-format on
    }
    // A file with filler: encrypted there, it decrypts here and there, with
    // no set asked for, whatever the environment of the tests asks.
    scopedenv env("PAGECRYPT_KERNELS", std::nullopt);
    scratch s;
    const std::string small = awkwardbytes(15000, 31);
    s.put("a", small);
    runresult e = runprog(qemu, onnehalem(enc2, {"a", "b"}), pw, s.dir);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "");
    runresult d = runprog(dec2, {"b", "c"}, pw, s.dir);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(s.get("c") == small);
    runresult q = runprog(qemu, onnehalem(dec2, {"b", "d"}), pw, s.dir);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(s.get("d") == small);
}

#if defined(UNIT_TESTS)
// The selection's own tests and every set's checks at the boundaries, on the
// same emulated processor: the sets found are the ones it has.
TEST(KernelChoice, TheSelectionTakesOnlyTheSetsOfTheProcessor) {
    std::string why;
    const std::string qemu = nehalemrunner(&why);
    if (qemu.empty()) {
        GTEST_SKIP() << why;
    }
    scopedenv env("PAGECRYPT_KERNELS", std::nullopt);
    scratch s;
    runresult r =
        runprog(qemu,
                onnehalem(UNIT_TESTS,
                          {"--gtest_filter=FastShuffle.KernelsAreTheOnesOfTheProcessorWidestFirst:"
                           "KernelSets.*"}),
                "", s.dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
#endif

} // namespace
