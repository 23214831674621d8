// The encrypted file container: a text header "vers,wide,high," and then one
// record per block, a decimal count and its comma followed by wide x high page
// bytes in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "page.h"

// Writes the file header for the geometry. Returns false if the stream failed.
bool putheader(std::FILE* out, int wide, int high);

// The room a block's count field takes at most, its end included.
inline constexpr std::size_t countsize = 16;

// Renders a block's count field ("200,") into buf, of at least countsize
// bytes, and returns its length.
std::size_t putcount(char* buf, int count);

// What reading a number and its comma found.
enum class field {
    got, // a number, followed by its comma or by the end of the file
    end, // the end of the file before any digit: no more data
    bad, // no digits, or a number followed by a byte other than a comma
};

// Reads a decimal number and the comma right after it, by the rules of
// formatted decimal input: white space skipped, an optional sign, digits, and
// nothing consumed beyond the comma. A byte that ends the read is left unread.
// The number is stored in value whenever digits were read (a value beyond
// 16 bits is stored as 99999, outside every limit of the format).
field getnum(std::FILE* in, long* value);

// What reading the file header found.
enum class header {
    ok,           // version 2 with a usable geometry
    incompatible, // no version, or another one
    damaged,      // version 2, but the geometry is missing or out of its limits
};

// Reads and checks the file header.
header getheader(std::FILE* in, std::int16_t* wide, std::int16_t* high);

// Moves n bytes in row order into the page (row 0 from line 0 to line wide-1,
// then row 1, ...), and back out of it.
void putrows(line* page, int wide, const std::uint8_t* rows, int n);
void getrows(const line* page, int wide, std::uint8_t* rows, int n);
