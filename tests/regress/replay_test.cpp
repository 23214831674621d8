// Replays through the fuzz target bodies every input that ever made a target
// fail (tests/regress/<target>/) and the seed corpus (fuzz/corpus/<target>/),
// so that a fault the fuzzers found once stays found in every build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "targets.h"

namespace {

using target = void (*)(const std::uint8_t*, std::size_t);

// Feeds every file of the folder to the target and returns how many there were.
// A target that finds a fault aborts, with the file's name printed before it.
int replay(const std::filesystem::path& dir, target t) {
    int n = 0;
    if (!std::filesystem::is_directory(dir)) {
        return 0;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file()) {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        std::ifstream f(p, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        std::printf("replaying %s\n", p.string().c_str());
        std::fflush(stdout);
        t(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        n++;
    }
    return n;
}

struct targetcase {
    const char* name;
    target t;
};

TEST(FuzzReplay, KeptFailuresAndSeedsPassEveryTarget) {
    const targetcase targets[] = {
        {"header", fuzz_header}, {"decrypt", fuzz_decrypt}, {"readpass", fuzz_readpass}};
    for (const targetcase& c : targets) {
        SCOPED_TRACE(c.name);
        replay(std::filesystem::path(REGRESS_DIR) / c.name, c.t);
        EXPECT_GT(replay(std::filesystem::path(CORPUS_DIR) / c.name, c.t), 0)
            << "no seed corpus found for " << c.name;
    }
}

} // namespace
