// The hand-over of batches of blocks between the threads of a run: one reader
// fills batches in file order, workers transform them in any order, and one
// writer takes them back in file order. The batches themselves are the
// caller's; the ring only tracks which thread may touch which slot.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

// The most slots a ring holds: enough to keep every worker of a large machine
// busy while the writer is behind, few enough to keep memory small.
inline constexpr int maxslots = 64;

// Blocks read, transformed and written as one batch: larger batches for a
// small pool, where each hand-over between threads costs a switch of processor.
inline constexpr int maxbatch = 32;
inline int batchfor(int workers) {
    return workers <= 4 ? maxbatch : 8;
}

struct ring {
    std::mutex m;
    std::condition_variable forreader; // a slot was released
    std::condition_variable forworker; // a slot was filled, or the input ended
    std::condition_variable forwriter; // a slot was transformed, or the input ended
    int nslots = 0;
    int state[maxslots] = {};
    long long nextfill = 0;  // the batch the reader fills next
    long long nexttake = 0;  // the batch a worker takes next
    long long nextwrite = 0; // the batch the writer takes next
    long long total = -1;    // the number of batches, once the reader has ended
    bool stopped = false;    // the writer gave up: every thread ends at once
};

// The number of transforming threads for this machine: one per processor the
// standard library reports, or per processor this process may run on if fewer.
int poolsize();

// Gives the stream that a run reads its input from a large buffer, before
// anything is read from it, so that the input is read in large pieces. What
// is read is the same: a short read hands over every byte before a failure.
void bigreads(std::FILE* in);

// The number of slots for a pool of workers: two per worker and two more, so
// that the reader and the writer each have one in hand, at most maxslots.
int ringslots(int workers);

// Sets up a ring of nslots slots (2 to maxslots), all free.
void ringstart(ring* r, int nslots);

// Reader: waits until the slot for the next batch is free and returns its
// index, or -1 when the ring was stopped.
int ringclaim(ring* r);

// Reader: hands the claimed slot to the workers; last says that no batch follows.
void ringfilled(ring* r, int slot, bool last);

// Worker: waits for the next filled batch and returns its slot, or -1 when
// no batch is left or the ring was stopped.
int ringtake(ring* r);

// Worker: hands a transformed slot to the writer.
void ringdone(ring* r, int slot);

// Writer: waits until the next batch in file order is transformed and returns
// its slot, or -1 when every batch has been taken.
int ringnext(ring* r);

// Writer: gives a slot that it has finished with back to the reader.
void ringrelease(ring* r, int slot);

// Writer: stops every thread at its next wait.
void ringstop(ring* r);

// Writer: stops the ring and joins its threads; later calls find none left.
void ringjoin(ring* r, std::vector<std::thread>* threads);
