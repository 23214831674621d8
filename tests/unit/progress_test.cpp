// The progress message rendered into the room a block has for it.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "run/messages.h"
#include "run/progress.h"

namespace {

// Every block number, the widest ones among them, renders whole and no byte
// beyond its text is written.
TEST(Progress, EveryBlockNumberFitsItsRoom) {
    for (long long blkn : {1LL, 32768LL, LLONG_MAX, LLONG_MIN}) {
        SCOPED_TRACE(blkn);
        char want[128];
        const int n = std::snprintf(want, sizeof want, fmt_progress, blkn);
        unsigned char buf[progresssize + 1];
        std::fill(buf, buf + sizeof buf, 0xee);
        const std::size_t len = putprogress(buf, blkn);
        EXPECT_EQ(std::string(buf, buf + len), std::string(want, static_cast<std::size_t>(n)));
        for (std::size_t k = len; k < sizeof buf; k++) {
            EXPECT_EQ(buf[k], 0xee) << "a byte beyond the text was written at " << k;
        }
    }
}

} // namespace
