// The block loop of encrypt: each block of src becomes a count field and an
// encrypted page in dst, and is shown and reported on the console.
#pragma once

#include <cstdint>
#include <cstdio>

#include "plan.h"
#include "random.h"

// Encrypts the rest of in block by block into out under the key line code,
// writing each page display and progress message to con, in block order. With
// workers of 2 or more and more than one block planned, a reading thread,
// that many transforming threads and the calling thread as the writer share
// the work; otherwise one loop does it all in the calling thread. Both give the same bytes on
// out and con, and the same end on an error: a read error on in ends the run
// with status 1, a write error on out with status 255, after every block
// before the failing one was written and reported.
void encryptblocks(std::FILE* in, std::FILE* out, std::FILE* con, const char* srcname,
                   const char* dstname, const std::uint8_t* code, const geometry& g, rng* r,
                   int workers);
