// The file header of the container: "vers,wide,high," in decimal text.
#pragma once

#include <cstdint>
#include <cstdio>

// The format version written to and expected in the file header.
inline constexpr std::int16_t file_vers = 2;

// Writes the file header for the geometry. Returns false if the stream failed.
bool putheader(std::FILE* out, int wide, int high);

// What reading the file header found.
enum class header {
    ok,           // version 2 with a usable geometry
    incompatible, // no version, or another one
    damaged,      // version 2, but the geometry is missing or out of its limits
};

// Reads and checks the file header.
header getheader(std::FILE* in, std::int16_t* wide, std::int16_t* high);
