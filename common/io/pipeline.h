// The block pipeline of both programs: blocks are read in batches in file
// order, transformed batch by batch, and written in file order through the
// block output. Each program gives it its own steps: how to read a batch and
// how to transform one block of it, rendering the block's record and console
// text into the batch's memory, laid out as they are written.
//
// With one worker everything runs in the calling thread, one batch at a time.
// With more, the calling thread reads the first batch; when that is the last
// one, it goes on alone as with one worker, so a run that fits in one batch
// starts no threads. Otherwise the other workers start beside it, and each
// worker in turn reads the next batch into a free slot, transforms it while
// the others read theirs, and writes it when it is next in file order and no
// other worker is writing, with every batch done behind it. So a batch is
// read, transformed and, most often, written by one processor, whose caches
// hold it throughout; the reading and the writing each go one worker at a
// time. The threads have ended when a run returns.
#pragma once

#include <cstddef>

#include "io/blockout.h"

// The most blocks in a batch, the most batches on their way at once, and the
// most workers.
inline constexpr int maxbatch = 32;
inline constexpr int maxslots = 64;
inline constexpr int maxworkers = 32;

// The most workers worth starting: eight of them transform blocks faster than
// the writer can hand them to the system, and every further one only adds
// hand-overs, and blocks passed between the caches of more processors.
inline constexpr int busyworkers = 8;

// The pipeline lays out its memory on cache lines of this many bytes, and so
// may a program the memory it keeps there (pipeextra).
inline constexpr std::size_t cacheline = 64;

// n rounded up to a whole number of cache lines.
inline std::size_t linesup(std::size_t n) {
    return (n + cacheline - 1) / cacheline * cacheline;
}

// One batch of blocks and the memory it passes through.
struct batch {
    int slot;                     // which slot of the pipeline holds it: 0 .. nslots - 1
    long long first;              // the number of its first block: 1 for the first of the file
    int nblocks;                  // set by the read step: the blocks to transform and write
    unsigned char* in;            // the read step's bytes (incap of them)
    unsigned char* dst;           // the dst bytes of its blocks, one behind the other
    unsigned char* con;           // the console text of its blocks, likewise
    std::size_t dstend[maxbatch]; // set by the transform step: where block k's dst bytes end
    std::size_t conend[maxbatch]; // ... and where its console text ends
};

// Where block k of a batch starts in its dst bytes and in its console text.
inline std::size_t dststart(const batch* b, int k) {
    return k > 0 ? b->dstend[k - 1] : 0;
}
inline std::size_t constart(const batch* b, int k) {
    return k > 0 ? b->conend[k - 1] : 0;
}

// What a read step found, told with the batch it read.
struct readend {
    bool last; // no batch follows this one
    int code;  // with the last batch: the program's own word on why (0: the data ended)
    int err;   // with the last batch: the system's error of a failing read, or 0
};

// A program's steps. read fills the batch's in and sets nblocks; it runs in
// one thread at a time, in file order, and may keep state in ctx. transform
// renders block k at dststart and constart and sets dstend[k] and conend[k];
// it runs in any worker at once with others, and may change only the batch's
// memory from block k on and what belongs to its worker (0 .. workers - 1).
// The blocks of a batch are transformed in order, by one worker, so a block
// may scribble past its end on the place of the next one, which overwrites it.
struct pipesteps {
    void* ctx;
    readend (*read)(void* ctx, batch* b);
    void (*transform)(void* ctx, int worker, batch* b, int k);
};

// The shape of a run's pipeline.
struct pipeshape {
    int workers;        // threads that transform: 1 for none beside the caller
    int batchblocks;    // blocks a read step may put in a batch, 1 .. maxbatch
    int nslots;         // batches on their way at once, 2 .. maxslots (1 with one worker)
    std::size_t incap;  // bytes of in per batch
    std::size_t dstcap; // bytes of dst per batch
    std::size_t concap; // bytes of con per batch
    std::size_t extra;  // bytes of the program's own secrets: its key tables and work areas
};

// The shape for a number of workers: batches of batchblocks blocks (0: the
// usual size for that many), and the slots that keep every worker busy while
// the reader and the writer each hold one.
pipeshape shapefor(int workers, int batchblocks, std::size_t inblock, std::size_t dstblock,
                   std::size_t conblock);

// The number of workers for this machine: one per processor this process may
// run on, at most busyworkers.
int poolsize();

// How a run of the pipeline ended.
struct pipeend {
    int code;         // the last read's word on why the data ended
    int readerr;      // the system's error of a failing read, or 0
    int writeerr;     // the system's error when it refused bytes of dst, or 0
    long long blocks; // blocks written
    // The dst bytes of the last block written end here (null when none was):
    // they stay in place until pipefree.
    const unsigned char* lastdst;
};

// The memory and threads of a run.
struct pipeline;

// Sets up a pipeline of the given shape: allocates its memory, starts nothing.
// The program's memory (shape.extra) is kept out of swap before the slots, and
// apart from them. Returns null when the memory cannot be had.
pipeline* pipenew(const pipeshape* shape);

// The number of workers of a pipeline's shape, and the most blocks of a batch.
int pipeworkers(const pipeline* p);
int pipebatch(const pipeline* p);

// Runs the steps until the last batch has been written or dst refuses bytes.
// Every block of every batch read before that point is written; the threads
// have ended when it returns. Workers whose threads the system refuses are
// left out: the run goes on with those started, down to the calling thread
// alone, and its output is the same.
pipeend piperun(pipeline* p, const pipesteps* steps, blockout* out);

// The program's own memory of the pipeline: shape.extra bytes on a page
// boundary, zeroed, kept out of core dumps and swap like the batches, and
// wiped and freed with them.
unsigned char* pipeextra(pipeline* p);

// Wipes and frees the pipeline's memory.
void pipefree(pipeline* p);
