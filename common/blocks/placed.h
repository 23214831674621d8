// src read at places of the block loop's choosing, so that each batch of
// blocks is read at its own place, by any worker at once: a regular file,
// through the platform's reads at places, or a source of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

// The system copies file data fastest into memory that lies as the data lies
// in the file, to this many bytes: a batch read at its place is read to such
// a place of its memory, up to readalign - 1 bytes into it.
inline constexpr std::size_t readalign = 64;

// Reads up to n bytes of src at byte at into p, and returns how many, 0 at
// the end or past it, or -1 with the system's error in *err. Called by
// several threads at once.
using atsource = long (*)(void* from, void* p, std::size_t n, std::int64_t at, int* err);

struct placedsrc {
    atsource source;
    void* from; // what the source reads from
};

// src as the regular file open on fd.
placedsrc placedfile(int fd);

// Reads n bytes of src at byte at into p with as many reads as it takes, and
// returns how many: fewer only at the end of src, or when a read failed (then
// *err is the system's error).
std::size_t readplace(const placedsrc* s, void* p, std::size_t n, std::int64_t at, int* err);

// src from a place on, read front to back as the source of an input stream
// (input/instream.h): from is a placedfrom, which goes on as it reads.
struct placedfrom {
    const placedsrc* src;
    std::int64_t at;
};
long fromplace(void* from, void* p, std::size_t n, int* err);
