// The file header of the container: "vers,wide,high," in decimal text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/instream.h"

// The room the file header takes at most.
inline constexpr std::size_t headersize = 16;

// Renders the file header for the geometry into buf, of at least headersize
// bytes, and returns its length.
std::size_t putheader(char* buf, int wide, int high);

// What reading the file header found.
enum class header {
    ok,           // version 2 with a usable geometry
    incompatible, // no version, or another one
    damaged,      // version 2, but the geometry is missing or out of its limits
};

// Reads and checks the file header. A failing read ends it as the end of the
// input would; the caller finds the failure in in->err.
header getheader(instream* in, std::int16_t* wide, std::int16_t* high);
