// The number reader of the container: a decimal number and its comma, read by
// the rules of formatted decimal input.
#pragma once

#include "input/instream.h"

// What reading a number and its comma found.
enum class field {
    got, // a number, followed by its comma or by the end of the file
    end, // the end of the file before any digit: no more data
    bad, // no digits, or a number followed by a byte other than a comma
};

// Reads a decimal number and the comma right after it, by the rules of
// formatted decimal input: white space skipped, an optional sign, digits, and
// nothing consumed beyond the comma. A byte that ends the read is left unread.
// A failing read ends the number as the end of the input would; the caller
// finds the failure in in->err.
// The number is stored in value whenever digits were read (a value beyond
// 16 bits is stored as 99999, outside every limit of the format).
field getnum(instream* in, long* value);
