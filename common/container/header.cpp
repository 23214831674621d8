/*
 * Renders the container's file header into a buffer and reads it back from an instream, taking
 * each number through getnum and storing the geometry only after its limits are checked.
 */
#include "container/header.h"

#include <cstdio>

#include "cipher/format.h"
#include "container/number.h"

std::size_t putheader(char* buf, int wide, int high) {
    return static_cast<std::size_t>(
        std::snprintf(buf, headersize, "%d,%d,%d,", file_vers, wide, high));
}

header getheader(instream* in, std::int16_t* wide, std::int16_t* high) {
    long invers = 0;
    long w = 0;
    long h = 0;
    field f = getnum(in, &invers);
    if (invers != file_vers) {
        return header::incompatible;
    }
    // The reads run left to right and stop at the first one that fails.
    if (f != field::got || getnum(in, &w) != field::got || getnum(in, &h) != field::got) {
        return header::damaged;
    }
    if (w < minwide || w > maxwide || h < minhigh || h > maxhigh) {
        return header::damaged;
    }
    *wide = static_cast<std::int16_t>(w);
    *high = static_cast<std::int16_t>(h);
    return header::ok;
}
