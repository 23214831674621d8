// The output of a run's blocks: the bytes of dst and the console text of each
// block, handed to the system a batch of blocks or more at a time.
//
// dst is written in whole units of 64 KiB of the file, which the system's
// file cache takes cheapest: with a place to hold bytes between writes
// (outhold), each write ends at a unit's boundary in dst, and the bytes behind
// it wait, with the console text of their blocks, for the next write; the last
// write of a run (outlast) takes what is left.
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

struct outheld;

struct blockout {
    int dst;
    int con;
    bool midline;            // the console text written so far ends inside a line
    long long at = 0;        // the bytes of dst written so far
    long long blocks = 0;    // the blocks wholly written, whose console text has been shown
    outheld* held = nullptr; // where bytes wait for the next write, or null: every write takes all
};

// Sets up the output of blocks to the descriptors dst and con (the console),
// holding nothing back.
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

// The unit of dst's writes: 16 pages of 4 KiB. Writes of whole pages cost the
// system's file cache less than others, and writes of whole units, which it
// can keep in larger pieces, less still (on ext4, by about a tenth of a write).
inline constexpr std::size_t outunit = 65536;

// The most blocks that wait between two writes.
inline constexpr int maxheld = 64;

// The bytes and console text that wait between two writes, in memory of the
// caller's: the rest of the bytes of the blocks not wholly written, less than
// a unit, at dst, and those blocks' console text at con, laid out as a
// batch's (the first block's bytes are the ones it still has to write).
struct outheld {
    unsigned char* dst; // outunit bytes
    unsigned char* con; // concap bytes
    std::size_t concap;
    int nblocks;
    std::size_t dstend[maxheld];
    std::size_t conend[maxheld];
};

// Lets the output hold bytes back in h, which starts empty, from now on; null
// ends that (what h holds is then dropped: outlast writes it first).
void outhold(blockout* o, outheld* h);

// Writes what waits, with n batches (at most maxoutbatches) behind it, in
// order: first the dst bytes, then the console text of the blocks now wholly
// written. With a place to hold bytes, the write ends at the last unit
// boundary of dst that it reaches, and the blocks behind it wait there; where
// they do not fit (more than maxheld blocks, or more console text than its
// room), it takes all. Returns 0, or the system's error when it refused bytes
// of dst: the console has then shown the text of every block wholly written
// and of no other.
int outbatches(blockout* o, const outbatch* b, int n);

// The last write of a run: writes every byte that waits, then the n batches
// (none: only what waits), all of them, and shows the text of their blocks.
// Returns 0, or the system's error as outbatches does.
int outlast(blockout* o, const outbatch* b, int n);

// Writes n bytes to dst that belong to no block (the file header), while
// nothing waits. Returns 0, or the system's error when it refused some of them.
int outbytes(blockout* o, const void* p, std::size_t n);
