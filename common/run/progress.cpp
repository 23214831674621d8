#include "run/progress.h"

#include <cstdio>
#include <cstring>

#include "run/messages.h"

std::size_t putprogress(unsigned char* buf, long long blkn) {
    char text[progresssize];
    int n = std::snprintf(text, sizeof text, fmt_progress, blkn);
    std::memcpy(buf, text, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}
