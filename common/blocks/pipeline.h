// The block pipeline of both programs: blocks are read in batches, transformed
// batch by batch, and written in file order through the block output. Each
// program gives it its own steps: how to read a batch and how to transform
// one block of it, rendering the block's record and console text into the
// batch's memory, laid out as they are written.
//
// Where the blocks of src lie at places known beforehand (a regular file of
// blocks or records of one size), each batch is read at its own place, by any
// worker at once with the others; where they do not (a pipe, or from the
// first record of another size on), the batches are read in turn, in file
// order, one worker at a time. A batch read at its place past the one that
// ends the data is dropped, never written.
//
// With one worker everything runs in the calling thread, one batch at a time.
// With more, the calling thread reads the first batch; when that is the last
// one, it goes on alone as with one worker, so a run that fits in one batch
// starts no threads. Otherwise the other workers start beside it, and each
// worker takes a free slot and the next batch, reads it, transforms it while
// the others read and transform theirs, and writes it when it is next in file
// order and no other worker is writing, with every batch done behind it. So a
// batch is read, transformed and, most often, written by one processor, whose
// caches hold it throughout, and a worker waits only for a free slot (or, in
// turn, for the read turn); the writing goes one worker at a time. The
// threads have ended when a run returns.
#pragma once

#include <cstddef>

#include "blocks/blockout.h"
#include "blocks/loopend.h"

// The most blocks in a batch, the most batches on their way at once, and the
// most workers.
inline constexpr int maxbatch = 32;
inline constexpr int maxslots = 64;
inline constexpr int maxworkers = 32;

// The most workers worth starting: four of them transform blocks as fast as
// the writer can hand them to the system, and every further one only adds
// hand-overs, sleeps and wakes, and blocks passed between the caches of more
// processors (a 256 MiB file on 13 cores of a Zen 5 machine, into ext4 with
// its room reserved: four workers took 1.23 times one core's processor time,
// five 1.28, six 1.32 and eight 1.39, in wall time within a sixth of each
// other; into tmpfs four were the fastest too).
inline constexpr int busyworkers = 4;

// The pipeline lays out its memory on cache lines of this many bytes.
inline constexpr std::size_t cacheline = 64;

// n rounded up to a whole number of cache lines.
inline std::size_t linesup(std::size_t n) {
    return (n + cacheline - 1) / cacheline * cacheline;
}

// What the read step notes of a block for its transform: where its input
// starts in the batch's in, and a count of the program's (the bytes of it
// that the block keeps, for one).
struct blockin {
    std::size_t at;
    std::size_t count;
};

// One batch of blocks and the memory it passes through.
struct batch {
    long long first;              // the number of its first block: 1 for the first of the file
    int nblocks;                  // set by the read step: the blocks to transform and write
    unsigned char* in;            // the read step's bytes (incap of them)
    unsigned char* dst;           // the dst bytes of its blocks, one behind the other
    unsigned char* con;           // the console text of its blocks, likewise
    blockin blocks[maxbatch];     // set by the read step: what it noted of block k
    blockin rest;                 // set by the read step of the last batch: the data behind
                                  // its blocks, for the finish step (count 0: none)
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

// What a read of a batch at its place found.
enum class fixedread {
    more,   // the batch is full, and the data goes on at places known beforehand
    last,   // the data ends with this batch: the end tells how
    inturn, // the data goes on, but not at known places: from the block after
            // this batch's on, the batches are read in turn
};

// A program's steps. readfixed, when there is one, reads batch n (0 for the
// first, whose first block is n x batchblocks + 1) at its place in src: it
// fills the batch's in and sets nblocks (batchblocks of them unless it is the
// last batch or hands over to the reads in turn), and tells with the last
// batch what ended the data and whether a read failed. It runs in any worker
// at once with others, and may change only the batch's memory. Batches past
// the last may be asked for before the last is read: they are dropped (one
// that lies past the end of the data should have no blocks, and so cost
// nothing), and so are the batches behind any that ends the data early.
// read reads the next batch in turn: in file order, one thread at a time,
// from the first batch where there is no readfixed, else from the batch after
// the one that handed over. It fills the batch's in and sets nblocks, may keep
// state in ctx, and returns true with the last batch, telling in end what
// ended the data and whether a read failed.
// transform renders block k at dststart and constart and sets dstend[k] and
// conend[k]; it runs in any worker at once with others, and may change only
// the batch's memory from block k on and what belongs to its worker (0 ..
// workers - 1). The blocks of a batch are transformed in order, by one
// worker, so a block may scribble past its end on the place of the next one,
// which overwrites it.
// finish, when there is one, runs once after every batch has been written,
// in the thread that wrote the last: it may render one more block into the
// batch b of its own, which has the room of one block of a batch (setting
// nblocks to 1, and dstend[0] and conend[0] as transform does); that block is
// written as the block after the last. lastdst is where the dst bytes of the
// last block written end, or null when none was, and lastread the batch that
// ended the data: both are in place, the in of lastread with its rest.
struct pipesteps {
    void* ctx;
    fixedread (*readfixed)(void* ctx, batch* b, long long n, loopend* end);
    bool (*read)(void* ctx, batch* b, loopend* end);
    void (*transform)(void* ctx, int worker, batch* b, int k);
    void (*finish)(void* ctx, const unsigned char* lastdst, const batch* lastread, batch* b);
};

// The shape of a run's pipeline.
struct pipeshape {
    int workers;          // threads that transform: 1 for none beside the caller
    int batchblocks;      // blocks a read step may put in a batch, 1 .. maxbatch
    int nslots;           // batches on their way at once and the last one written,
                          // 2 .. maxslots (1 with one worker)
    std::size_t incap;    // bytes of in per batch
    std::size_t dstcap;   // bytes of dst per batch
    std::size_t concap;   // bytes of con per batch
    std::size_t secrets;  // bytes of the program's own secrets: its key tables, for one
    std::size_t worksize; // bytes of the secret work area of each worker
};

// What a program's blocks take of a batch, and the secrets it keeps.
struct blockroom {
    std::size_t in;       // bytes of in per block
    std::size_t inslack;  // bytes of in per batch beyond its blocks', for the read step's own use
    std::size_t dst;      // bytes of dst per block
    std::size_t con;      // bytes of console text per block
    std::size_t secrets;  // bytes of the program's own secrets
    std::size_t worksize; // bytes of the secret work area of each worker
};

// The shape for a number of workers on a run of at most blocks blocks
// (blocks < 0: not known): batches of batchblocks blocks where it is given
// (not 0), else of the usual size for that many workers, or of the blocks of
// the run when they are fewer, so that a small file takes no more memory than
// it uses; with the room each block takes, and the slots that keep every
// worker busy while the writer holds some and keeps one.
pipeshape shapefor(int workers, int batchblocks, const blockroom& room, long long blocks);

// The number of workers for a run of at most blocks blocks on this machine
// (blocks < 0: not known): one per processor this process may run on, at
// most busyworkers, but no more than the run has batches of the usual size,
// so that a small file starts no threads and takes no more memory than it
// uses.
int poolfor(long long blocks);

// The memory and threads of a run.
struct pipeline;

// Sets up a pipeline of the given shape: allocates its memory and readies the
// workers' lock, starts nothing.
// The program's secrets (shape.secrets, and shape.worksize for each worker)
// are kept out of swap before the slots, and apart from them. Returns null
// when the memory or the lock cannot be had.
pipeline* pipenew(const pipeshape* shape);

// The number of workers of a pipeline's shape, the most blocks of a batch,
// and the bytes of in of a batch.
int pipeworkers(const pipeline* p);
int pipebatch(const pipeline* p);
std::size_t pipeincap(const pipeline* p);

// Runs the steps until the last batch and the finishing block have been
// written or dst refuses bytes. Every block of every batch before that point
// is written, once and in order; the threads have ended when it returns.
// Workers whose threads the system refuses are left out: the run goes on
// with those started, down to the calling thread alone, and its output is
// the same. out holds bytes back between writes in the pipeline's memory
// while it runs (outhold), and takes them all at the end.
loopend piperun(pipeline* p, const pipesteps* steps, blockout* out);

// The workers of a running pipeline that wait now, for a free slot, the read
// turn or the end of the reads at places: for tests that hold workers at a
// point of the run and need to know when the others have come to wait.
int pipewaiting(pipeline* p);

// The program's secrets in the pipeline's memory: its own (shape.secrets
// bytes on a page boundary) and the work area of a worker (0 .. workers - 1,
// shape.worksize bytes on a cache line), each of them zeroed, kept out of
// core dumps and swap like the batches, and wiped and freed with them. A
// program keeps a struct of its own there, and the work areas of its kind.
void* pipesecrets(pipeline* p);
void* pipework(pipeline* p, int worker);

// The program's secrets as the struct T, and the work area of a worker as W.
template <class T> T* pipesecrets(pipeline* p) {
    static_assert(alignof(T) <= cacheline);
    return static_cast<T*>(pipesecrets(p));
}
template <class W> W* pipework(pipeline* p, int worker) {
    static_assert(alignof(W) <= cacheline);
    return static_cast<W*>(pipework(p, worker));
}

// Wipes and frees the pipeline's memory.
void pipefree(pipeline* p);
