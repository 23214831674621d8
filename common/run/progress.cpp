#include "run/progress.h"

#include <cstdio>
#include <cstring>

#include "run/messages.h"

// The longest text the message can take: its format with "%lld" (4 bytes)
// replaced by the longest long long, "-9223372036854775808" (20 bytes), and
// the terminating zero that snprintf writes.
static_assert(sizeof fmt_progress - 4 + 20 <= progresssize,
              "the progress message of every block number fits its room");

std::size_t putprogress(unsigned char* buf, long long blkn) {
    char text[progresssize];
    int n = std::snprintf(text, sizeof text, fmt_progress, blkn);
    // snprintf tells what it would have written: never more than was written.
    const std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::size_t put = len < sizeof text ? len : sizeof text - 1;
    std::memcpy(buf, text, put);
    return put;
}
