// The block records of the container: a decimal count and its comma, then
// wide x high page bytes in row order.
#pragma once

#include <cstddef>

#include "input/instream.h"

// The room a block's count field takes at most, its end included.
inline constexpr std::size_t countsize = 16;

// Renders a block's count field ("200,") into buf, of at least countsize
// bytes, and returns its length.
std::size_t putcount(char* buf, int count);

// The bytes of a record whose count field holds count, on a page of cells
// cells: its count field and the page.
std::size_t recordsize(int count, int cells);

// What reading a block record found.
enum class recordread {
    whole,   // a count field, its comma and the whole page
    partial, // the record goes on beyond the bytes at hand (findrecord only)
    end,     // the end of the file where a count field would begin: no more records
    damaged, // a count field that is not a number followed by its comma
    cut,     // the file ends inside the record
};

// The genuine bytes of a record whose count field holds count, on a page of
// cells cells: the count, within 0 and the page.
std::size_t genuine(long count, int cells);

// Reads one record from in: its count field and comma, then the cells page
// bytes into page. On whole, *keep is the record's genuine bytes. A failing
// read ends the record as the end of the input would; the caller finds the
// failure in in->err.
recordread getrecord(instream* in, int cells, unsigned char* page, std::size_t* keep);

// Finds the record that begins at p, in the n bytes there, without copying
// them. more tells whether more bytes of the file follow these: then a record
// that these bytes do not hold whole is partial, otherwise it is what the end
// of the file makes of it. On whole, *at is the offset of its page from p and
// *keep its genuine bytes.
recordread findrecord(const unsigned char* p, std::size_t n, int cells, bool more, std::size_t* at,
                      std::size_t* keep);
