/*
 * Reads take their place as an argument and the source keeps no position; only the front-to-back
 * adapter at the end holds one, in its own placedfrom.
 */
#include "blocks/placed.h"

#include "platform/platform.h"

namespace {

// The source of a regular file: the descriptor rides in the source's
// pointer and is never used as one.
long fromfile(void* from, void* p, std::size_t n, std::int64_t at, int* err) {
    return readat(static_cast<int>(reinterpret_cast<std::intptr_t>(from)), p, n, at, err);
}

} // namespace

placedsrc placedfile(int fd) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* from = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
    return placedsrc{fromfile, from};
}

std::size_t readplace(const placedsrc* s, void* p, std::size_t n, std::int64_t at, int* err) {
    auto* out = static_cast<unsigned char*>(p);
    std::size_t done = 0;
    while (done < n) {
        const long got =
            s->source(s->from, out + done, n - done, at + static_cast<std::int64_t>(done), err);
        // The end and a failure both stop here with earlier bytes still counted: 100 wanted, 60
        // read, then -1 returns 60.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

long fromplace(void* from, void* p, std::size_t n, int* err) {
    auto* f = static_cast<placedfrom*>(from);
    const long got = f->src->source(f->src->from, p, n, f->at, err);
    // Only bytes delivered move the place, so a call after an error asks for the same byte again.
    if (got > 0) {
        f->at += got;
    }
    return got;
}
