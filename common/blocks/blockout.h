// The output of a run's blocks: the bytes of dst and the console text of each
// block, handed to the system a batch of blocks or more at a time.
//
// What a run leaves when the system refuses bytes of dst (a full disk, a
// quota, a file size limit, an I/O error):
//  1. the run ends with "name: system text" on standard error and status 255,
//     and that report starts on a line of its own (a console line left open,
//     as a page display leaves it, is ended first on standard output);
//  2. dst holds a prefix of what a successful run would have written;
//  3. every block whose progress message was shown is wholly in dst, and no
//     progress message is shown for a block that is not.
// The bytes that the system took count as written; a failing close of dst
// ends the run with the same report and status. The block output keeps 2 and
// 3 and returns the system's error, which the pipeline hands on in its
// loopend; the run's shell makes 1 of it with the block output's midline
// (xendrun in run/exits.h).
#pragma once

#include <cstddef>

struct blockout {
    int dst;
    int con;
    bool midline; // the console text written so far ends inside a line
};

// Sets up the output of blocks to the descriptors dst and con (the console).
void outstart(blockout* o, int dst, int con);

// The blocks of one batch, laid out as they are written: the dst bytes of its
// blocks one behind the other at dst, their console text likewise at con.
// Block k's dst bytes end at dstend[k], its console text at conend[k].
struct outbatch {
    const unsigned char* dst;
    const unsigned char* con;
    int nblocks;
    const std::size_t* dstend;
    const std::size_t* conend;
};

// The most batches that one call of outbatches takes.
inline constexpr int maxoutbatches = 64;

// Writes n batches (at most maxoutbatches) in order: first the dst bytes of
// all of them, then their console text. Returns 0, or the system's error when
// it refused bytes of dst: the console has then shown the text of every block
// wholly written and of no other.
int outbatches(blockout* o, const outbatch* b, int n);

// Writes n bytes to dst that belong to no block (the file header). Returns 0,
// or the system's error when it refused some of them.
int outbytes(blockout* o, const void* p, std::size_t n);
