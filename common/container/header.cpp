#include "container/header.h"

#include "cipher/format.h"
#include "container/number.h"

bool putheader(std::FILE* out, int wide, int high) {
    return std::fprintf(out, "%d,%d,%d,", file_vers, wide, high) > 0;
}

header getheader(std::FILE* in, std::int16_t* wide, std::int16_t* high) {
    long invers = 0;
    long w = 0;
    long h = 0;
    field f = getnum(in, &invers);
    if (invers != file_vers) {
        return header::incompatible;
    }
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
