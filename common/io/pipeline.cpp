#include "io/pipeline.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

// Where each slot stands: free for the reader, filled and waiting for a
// worker, being transformed, or done and waiting for the writer.
namespace {
enum : int { slotfree, slotfilled, slotworking, slotdone };
} // namespace

struct pipeline {
    pipeshape shape;
    unsigned char* mem;
    std::size_t memsize;
    std::size_t extrasize; // the program's own memory at the start of mem
    batch slots[maxslots];

    // The hand-over between the threads: batch n lives in slot n mod nslots.
    std::mutex m;
    std::condition_variable forreader; // the slot the reader waits for is free
    std::condition_variable forworker; // a batch was filled, or the input ended
    std::condition_variable forwriter; // the batch the writer waits for is done
    int state[maxslots];
    long long nextfill;  // the batch the reader fills next
    long long nexttake;  // the batch a worker takes next
    long long nextwrite; // the batch the writer takes next
    long long total;     // the number of batches, once the last is read; else -1
    bool stopped;        // the writer gave up: every thread ends at its next wait
    bool readerwaits;    // the reader waits for its slot to be freed
    bool writerwaits;    // the writer waits for its batch to be done

    const pipesteps* steps;
    long long nextblock; // the number of the first block of the next batch read
    readend end;         // what the last read found
};

namespace {

constexpr std::size_t memalign = 64;

std::size_t roundup(std::size_t n) {
    return (n + memalign - 1) / memalign * memalign;
}

// Reads the next batch into b with the program's step.
readend readbatch(pipeline* p, batch* b) {
    b->first = p->nextblock;
    b->nblocks = 0;
    readend e = p->steps->read(p->steps->ctx, b);
    p->nextblock += b->nblocks;
    return e;
}

// Transforms every block of b in the given worker.
void transformbatch(pipeline* p, int worker, batch* b) {
    for (int k = 0; k < b->nblocks; k++) {
        p->steps->transform(p->steps->ctx, worker, b, k);
    }
}

// The block output's view of a batch.
outbatch outof(const batch* b) {
    return outbatch{b->dst, b->con, b->nblocks, b->dstend, b->conend};
}

// Notes what the batches just written leave as the last block written.
void notelast(const batch* b, pipeend* e) {
    if (b->nblocks > 0) {
        e->lastdst = b->dst + b->dstend[b->nblocks - 1];
        e->blocks += b->nblocks;
    }
}

// The run without threads: each batch read, transformed and written in turn,
// all in the first slot.
pipeend alone(pipeline* p, blockout* out, readend e) {
    pipeend end{};
    batch* b = &p->slots[0];
    for (;;) {
        transformbatch(p, 0, b);
        outbatch o = outof(b);
        end.writeerr = outbatches(out, &o, 1);
        if (end.writeerr != 0) {
            return end;
        }
        notelast(b, &end);
        if (e.last) {
            end.code = e.code;
            end.readerr = e.err;
            return end;
        }
        e = readbatch(p, b);
    }
}

// The reading thread: fills the batches after the first, in file order,
// each in its slot once the writer has freed it, until the last.
void reader(pipeline* p) {
    for (;;) {
        int s = 0;
        {
            std::unique_lock<std::mutex> lock(p->m);
            s = static_cast<int>(p->nextfill % p->shape.nslots);
            p->readerwaits = true;
            p->forreader.wait(lock, [&] { return p->stopped || p->state[s] == slotfree; });
            p->readerwaits = false;
            if (p->stopped) {
                return;
            }
        }
        readend e = readbatch(p, &p->slots[s]);
        {
            std::lock_guard<std::mutex> lock(p->m);
            p->state[s] = slotfilled;
            p->nextfill++;
            if (e.last) {
                p->end = e;
                p->total = p->nextfill;
            }
        }
        if (e.last) {
            p->forworker.notify_all();
            p->forwriter.notify_one();
            return;
        }
        p->forworker.notify_one();
    }
}

// A transforming thread: takes the filled batches in file order and
// transforms them, until no batch is left or the run is stopped.
void worker(pipeline* p, int w) {
    for (;;) {
        int s = 0;
        {
            std::unique_lock<std::mutex> lock(p->m);
            for (;;) {
                if (p->stopped || p->nexttake == p->total) {
                    return;
                }
                s = static_cast<int>(p->nexttake % p->shape.nslots);
                if (p->nexttake < p->nextfill && p->state[s] == slotfilled) {
                    break;
                }
                p->forworker.wait(lock);
            }
            p->state[s] = slotworking;
            p->nexttake++;
        }
        transformbatch(p, w, &p->slots[s]);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(p->m);
            p->state[s] = slotdone;
            // Only the batch the writer waits for is worth waking it for.
            wake = p->writerwaits && s == static_cast<int>(p->nextwrite % p->shape.nslots);
        }
        if (wake) {
            p->forwriter.notify_one();
        }
    }
}

// Stops every thread at its next wait and joins them.
void stopall(pipeline* p, std::thread* threads, int n) {
    {
        std::lock_guard<std::mutex> lock(p->m);
        p->stopped = true;
    }
    p->forreader.notify_all();
    p->forworker.notify_all();
    p->forwriter.notify_all();
    for (int t = 0; t < n; t++) {
        threads[t].join();
    }
}

// The writer, in the calling thread: takes the batches in file order as they
// are done, every one that is done at once, and writes them together.
pipeend writer(pipeline* p, blockout* out) {
    pipeend end{};
    const int nslots = p->shape.nslots;
    for (;;) {
        outbatch o[maxoutbatches];
        int slots[maxoutbatches];
        int n = 0;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(p->m);
            int s = static_cast<int>(p->nextwrite % nslots);
            p->writerwaits = true;
            p->forwriter.wait(lock, [&] {
                return p->nextwrite == p->total ||
                       (p->nextwrite < p->nextfill && p->state[s] == slotdone);
            });
            p->writerwaits = false;
            if (p->nextwrite == p->total) {
                end.code = p->end.code;
                end.readerr = p->end.err;
                return end;
            }
            while (n < maxoutbatches && n < nslots && p->nextwrite < p->nextfill &&
                   p->state[s] == slotdone) {
                slots[n] = s;
                o[n] = outof(&p->slots[s]);
                n++;
                p->nextwrite++;
                s = static_cast<int>(p->nextwrite % nslots);
            }
            last = p->nextwrite == p->total;
        }
        end.writeerr = outbatches(out, o, n);
        if (end.writeerr != 0) {
            return end;
        }
        for (int k = 0; k < n; k++) {
            notelast(&p->slots[slots[k]], &end);
        }
        if (last) {
            // The last slots keep their bytes: the last block written stays in place.
            end.code = p->end.code;
            end.readerr = p->end.err;
            return end;
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(p->m);
            for (int k = 0; k < n; k++) {
                p->state[slots[k]] = slotfree;
            }
            wake = p->readerwaits;
        }
        if (wake) {
            p->forreader.notify_one();
        }
    }
}

} // namespace

pipeshape shapefor(int workers, std::size_t inblock, std::size_t dstblock, std::size_t conblock) {
    pipeshape s{};
    s.workers = workers < 1 ? 1 : (workers > maxworkers ? maxworkers : workers);
    // Larger batches for a small pool, where each hand-over between threads
    // costs a switch of processor.
    s.batchblocks = s.workers <= 4 ? maxbatch : 8;
    s.nslots = s.workers == 1 ? 1 : (2 * s.workers + 2 < maxslots ? 2 * s.workers + 2 : maxslots);
    const auto nb = static_cast<std::size_t>(s.batchblocks);
    s.incap = inblock * nb;
    s.dstcap = dstblock * nb;
    s.concap = conblock * nb;
    return s;
}

int poolsize() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    int usable = usablecpus();
    if (usable > 0 && (n <= 0 || usable < n)) {
        n = usable;
    }
    return n < 1 ? 1 : (n > maxworkers ? maxworkers : n);
}

pipeline* pipenew(const pipeshape* shape) {
    auto* p = new (std::nothrow) pipeline;
    if (p == nullptr) {
        return nullptr;
    }
    p->shape = *shape;
    const std::size_t in = roundup(shape->incap);
    const std::size_t dst = roundup(shape->dstcap);
    const std::size_t con = roundup(shape->concap);
    const std::size_t perslot = in + dst + con;
    // The program's memory first, on whole pages, then the slots.
    constexpr std::size_t page = 4096;
    p->extrasize = (shape->extra + page - 1) / page * page;
    p->memsize = p->extrasize + perslot * static_cast<std::size_t>(shape->nslots);
    p->mem = static_cast<unsigned char*>(allocpages(p->memsize));
    if (p->mem == nullptr) {
        delete p;
        return nullptr;
    }
    // The batches hold plaintext: kept out of core dumps and swap where the system allows.
    guardsecret(p->mem, p->memsize);
    for (int s = 0; s < shape->nslots; s++) {
        batch& b = p->slots[s];
        b = batch{};
        b.slot = s;
        b.in = p->mem + p->extrasize + perslot * static_cast<std::size_t>(s);
        b.dst = b.in + in;
        b.con = b.dst + dst;
    }
    return p;
}

unsigned char* pipeextra(pipeline* p) {
    return p->mem;
}

pipeend piperun(pipeline* p, const pipesteps* steps, blockout* out) {
    p->steps = steps;
    p->nextblock = 1;
    for (int s = 0; s < maxslots; s++) {
        p->state[s] = slotfree;
    }
    p->nextfill = 0;
    p->nexttake = 0;
    p->nextwrite = 0;
    p->total = -1;
    p->stopped = false;
    p->readerwaits = false;
    p->writerwaits = false;
    p->end = readend{};

    // The first batch decides whether threads are worth starting.
    readend e = readbatch(p, &p->slots[0]);
    if (p->shape.workers == 1 || p->shape.nslots < 2 || e.last) {
        return alone(p, out, e);
    }
    p->state[0] = slotfilled;
    p->nextfill = 1;

    std::thread threads[maxworkers + 1];
    int n = 0;
    threads[n++] = std::thread(reader, p);
    for (int w = 0; w < p->shape.workers; w++) {
        threads[n++] = std::thread(worker, p, w);
    }
    pipeend end = writer(p, out);
    stopall(p, threads, n);
    return end;
}

void pipefree(pipeline* p) {
    if (p == nullptr) {
        return;
    }
    wipe(p->mem, p->memsize);
    freepages(p->mem, p->memsize);
    delete p;
}
