// The block loop of decrypt: each block record of src is restored and its
// genuine bytes are written to dst, and each block is reported on the console.
#pragma once

#include <cstdint>
#include <cstdio>

// Restores the records of in into out under the key line code, writing a
// progress message per block to con, in block order. With workers of 2 or
// more, a reading thread, that many transforming threads and the calling
// thread as the writer share the work; otherwise one loop does it all in the calling thread.
// Both give the same bytes on out and con, and the same end: returns 0 at the
// regular end of the data, 1 after reporting a truncated or damaged record;
// a read error on in ends the run with status 1, a write error on out with
// status 255, after every block before the failing one was written and reported.
int decryptblocks(std::FILE* in, std::FILE* out, std::FILE* con, const char* srcname,
                  const char* dstname, const std::uint8_t* code, std::int16_t wide,
                  std::int16_t high, int workers);
