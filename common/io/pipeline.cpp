#include "io/pipeline.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"

// Where each slot stands: free, held by the worker that reads and transforms
// a batch in it, or done and waiting for its turn to be written.
namespace {
enum : int { slotfree, slotbusy, slotdone };
} // namespace

struct pipeline {
    pipeshape shape;
    unsigned char* mem;
    std::size_t memsize;
    std::size_t extrasize; // the program's own memory at the start of mem
    batch slots[maxslots];

    // The turns of the workers, under m. Batch n, while it is on its way, is
    // in slot pending[n mod nslots]: no more than nslots are on their way.
    std::mutex m;
    std::condition_variable turn; // the read turn or a slot came free, or the run ended:
                                  // only workers that wait to read wait on it
    int state[maxslots];
    int pending[maxslots];
    long long nextread;  // the batch read next
    long long nextwrite; // the batch written next
    long long total;     // the number of batches, once the last is read; else -1
    bool reading;        // a worker holds the read turn
    bool writing;        // a worker holds the write turn
    bool stopped;        // dst refused bytes: every worker ends after its step

    const pipesteps* steps;
    blockout* out;
    long long nextblock; // the number of the first block of the next batch read
    readend end;         // what the last read found
    pipeend result;      // what the writes found
};

namespace {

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
void alone(pipeline* p, readend e) {
    batch* b = &p->slots[0];
    for (;;) {
        transformbatch(p, 0, b);
        outbatch o = outof(b);
        p->result.writeerr = outbatches(p->out, &o, 1);
        if (p->result.writeerr != 0) {
            return;
        }
        notelast(b, &p->result);
        if (e.last) {
            p->end = e;
            return;
        }
        e = readbatch(p, b);
    }
}

// Takes the write turn while the batch next in file order is done: writes it
// and every done batch behind it at once, frees their slots, and goes on
// while more are done. Called with the lock held, and returns with it held.
void writeturn(pipeline* p, std::unique_lock<std::mutex>& lock) {
    const int nslots = p->shape.nslots;
    p->writing = true;
    while (!p->stopped && p->nextwrite != p->total) {
        outbatch o[maxoutbatches];
        int slots[maxoutbatches];
        int n = 0;
        for (long long b = p->nextwrite; n < maxoutbatches && b < p->nextread; b++, n++) {
            const int s = p->pending[b % nslots];
            if (p->state[s] != slotdone) {
                break;
            }
            slots[n] = s;
            o[n] = outof(&p->slots[s]);
        }
        if (n == 0) {
            break;
        }
        // The batches stay done, and so untouched, while they are written.
        lock.unlock();
        int err = outbatches(p->out, o, n);
        lock.lock();
        if (err != 0) {
            p->result.writeerr = err;
            p->stopped = true;
            break;
        }
        for (int k = 0; k < n; k++) {
            notelast(&p->slots[slots[k]], &p->result);
        }
        p->nextwrite += n;
        // The last batches keep their bytes: the last block written stays in place.
        if (p->nextwrite != p->total) {
            for (int k = 0; k < n; k++) {
                p->state[slots[k]] = slotfree;
            }
        }
        // Every worker that waits, waits to read: one of them can go on.
        p->turn.notify_one();
    }
    p->writing = false;
    if (p->stopped || p->nextwrite == p->total) {
        p->turn.notify_all();
    }
}

// A worker: takes the read turn and a free slot, preferring the one it used
// last, reads the next batch into it, transforms it while others read, and
// then writes it, with the batches done behind it, when it is next in file
// order and no one else is writing. Ends once no batch is left to read, or
// dst has refused bytes. The first worker may bring a batch read already.
void worker(pipeline* p, int w, int held) {
    const int nslots = p->shape.nslots;
    // The slots this worker looks at first, so that each worker mostly
    // reuses the memory that its own processor's caches hold.
    const int home = static_cast<int>(static_cast<long long>(w) * nslots / p->shape.workers);
    int last = held >= 0 ? held : home;
    for (;;) {
        int s = held;
        held = -1;
        if (s < 0) {
            std::unique_lock<std::mutex> lock(p->m);
            for (;;) {
                if (p->stopped || p->total >= 0) {
                    return;
                }
                if (!p->reading) {
                    s = p->state[last] == slotfree ? last : -1;
                    for (int k = 0; k < nslots && s < 0; k++) {
                        const int t = (home + k) % nslots;
                        s = p->state[t] == slotfree ? t : -1;
                    }
                    if (s >= 0) {
                        break;
                    }
                }
                p->turn.wait(lock);
            }
            p->reading = true;
            p->state[s] = slotbusy;
            const long long n = p->nextread++;
            p->pending[n % nslots] = s;
            lock.unlock();
            readend e = readbatch(p, &p->slots[s]);
            lock.lock();
            p->reading = false;
            if (e.last) {
                p->end = e;
                p->total = p->nextread;
                p->turn.notify_all(); // none of the others will read: they end
            } else {
                p->turn.notify_one(); // the read turn is free for one of them
            }
        }
        last = s;
        transformbatch(p, w, &p->slots[s]);
        std::unique_lock<std::mutex> lock(p->m);
        p->state[s] = slotdone;
        if (!p->writing) {
            writeturn(p, lock);
        }
    }
}

// Starts the workers beside the calling thread, as many of them as the
// system gives threads for: one that cannot be had (a limit on processes or
// on memory) leaves the work to those started, down to the caller alone.
// Returns the number of workers, the caller's included.
int startworkers(pipeline* p, std::thread* threads) {
    int w = 1;
    for (; w < p->shape.workers; w++) {
        try {
            threads[w] = std::thread(worker, p, w, -1);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    return w;
}

} // namespace

pipeshape shapefor(int workers, int batchblocks, std::size_t inblock, std::size_t dstblock,
                   std::size_t conblock) {
    pipeshape s{};
    s.workers = workers < 1 ? 1 : (workers > maxworkers ? maxworkers : workers);
    // Larger batches for a small pool, where each hand-over between threads
    // costs a switch of processor; half as large for a larger pool, whose
    // slots would otherwise take too much memory.
    s.batchblocks = s.workers <= 4 ? maxbatch : maxbatch / 2;
    if (batchblocks > 0) {
        s.batchblocks = batchblocks < maxbatch ? batchblocks : maxbatch;
    }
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
    return n < 1 ? 1 : (n > busyworkers ? busyworkers : n);
}

pipeline* pipenew(const pipeshape* shape) {
    auto* p = new (std::nothrow) pipeline;
    if (p == nullptr) {
        return nullptr;
    }
    p->shape = *shape;
    const std::size_t in = linesup(shape->incap);
    const std::size_t dst = linesup(shape->dstcap);
    const std::size_t con = linesup(shape->concap);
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
    // The program's secrets are kept out of core dumps and swap first and on
    // their own, so that they are whenever the system allows that much; then
    // the batches, which hold plaintext, slot by slot, as far as it allows.
    guardsecret(p->mem, p->extrasize);
    for (int s = 0; s < shape->nslots; s++) {
        batch& b = p->slots[s];
        b = batch{};
        b.slot = s;
        b.in = p->mem + p->extrasize + perslot * static_cast<std::size_t>(s);
        b.dst = b.in + in;
        b.con = b.dst + dst;
        guardsecret(b.in, perslot);
    }
    return p;
}

int pipeworkers(const pipeline* p) {
    return p->shape.workers;
}

int pipebatch(const pipeline* p) {
    return p->shape.batchblocks;
}

unsigned char* pipeextra(pipeline* p) {
    return p->mem;
}

pipeend piperun(pipeline* p, const pipesteps* steps, blockout* out) {
    p->steps = steps;
    p->out = out;
    p->nextblock = 1;
    for (int s = 0; s < maxslots; s++) {
        p->state[s] = slotfree;
        p->pending[s] = 0;
    }
    p->nextread = 0;
    p->nextwrite = 0;
    p->total = -1;
    p->reading = false;
    p->writing = false;
    p->stopped = false;
    p->end = readend{};
    p->result = pipeend{};

    // The first batch decides whether threads are worth starting.
    readend e = readbatch(p, &p->slots[0]);
    if (p->shape.workers == 1 || p->shape.nslots < 2 || e.last) {
        alone(p, e);
    } else {
        p->state[0] = slotbusy;
        p->pending[0] = 0;
        p->nextread = 1;
        std::thread threads[maxworkers];
        const int started = startworkers(p, threads);
        worker(p, 0, 0);
        for (int w = 1; w < started; w++) {
            threads[w].join();
        }
    }
    pipeend end = p->result;
    end.code = p->end.code;
    end.readerr = p->end.err;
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
