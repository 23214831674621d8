// Input read front to back: from a descriptor through a buffer of the caller's,
// or from bytes already in memory. One byte at a time for the text of the
// file header, the count fields and the password line; many bytes at a time
// for the page bytes. Nothing is ever read ahead of the buffer, so a stream
// with a buffer of one byte takes nothing from its source beyond what was asked.
#pragma once

#include <cstddef>

// Where a stream's bytes come from: reads up to n bytes into p, and returns
// how many, 0 at the end, or -1 with the system's error in *err.
using insource = long (*)(void* from, void* p, std::size_t n, int* err);

struct instream {
    insource source; // null for bytes in memory: they end where the buffer ends
    void* from;      // what the source reads from
    unsigned char* buf;
    std::size_t cap;  // the buffer's size
    std::size_t pos;  // the next byte to take from the buffer
    std::size_t len;  // the bytes in the buffer
    bool ended;       // the source has reported its end
    int err;          // the source failed with this error, or 0; no byte is read after
    long long offset; // bytes taken from the stream so far
};

// A stream over the descriptor fd through the buffer buf of cap bytes (at
// least 1).
void infile(instream* s, int fd, unsigned char* buf, std::size_t cap);

// A stream over a source of the caller's, through the buffer buf of cap bytes.
void insourced(instream* s, insource source, void* from, unsigned char* buf, std::size_t cap);

// A stream over n bytes in memory, which are read as they are and never changed.
void inmemory(instream* s, const void* bytes, std::size_t n);

// The next byte, 0 to 255, or -1 at the end of the input or after a failure
// (then s->err tells which).
int ingetc(instream* s);

// Steps back over the byte that the last ingetc returned, so that it is read
// again. Only right after an ingetc that returned a byte.
void inunget(instream* s);

// Reads up to n bytes into p and returns how many: fewer only at the end of
// the input or when the source failed (then s->err is set). Bytes beyond the
// buffer go from the source straight into p.
std::size_t inread(instream* s, void* p, std::size_t n);
