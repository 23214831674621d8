#include "container/record.h"

#include <cstdio>

std::size_t putcount(char* buf, int count) {
    return static_cast<std::size_t>(std::snprintf(buf, countsize, "%d,", count));
}
