#include "blocks/pipeline.h"

#include <chrono>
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
    std::size_t secretsize; // the program's secrets at the start of mem, on whole pages
    std::size_t workat;     // where the work areas start among them
    std::size_t workstride; // and the room of each
    batch slots[maxslots];
    batch last;   // where the finish step renders the block after the last
    outheld held; // where the block output holds bytes between two writes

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
    bool finished;       // the finish step has run

    const pipesteps* steps;
    blockout* out;
    long long nextblock; // the number of the first block of the next batch read
    loopend readend;     // what the last read found
    loopend result;      // what the writes found
    // The dst bytes of the last block written end here (null when none was).
    const unsigned char* lastdst;
};

namespace {

// Reads the next batch into b with the program's step; true with the last
// batch, whose word on the end of the run goes to *end.
bool readbatch(pipeline* p, batch* b, loopend* end) {
    b->first = p->nextblock;
    b->nblocks = 0;
    *end = loopend{};
    const bool last = p->steps->read(p->steps->ctx, b, end);
    p->nextblock += b->nblocks;
    return last;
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
void notelast(pipeline* p, const batch* b) {
    if (b->nblocks > 0) {
        p->lastdst = b->dst + b->dstend[b->nblocks - 1];
    }
}

// Runs the finish step of a run whose batches have all been written, and
// writes the block it renders; then the last write of the run takes what
// the block output holds.
void finishrun(pipeline* p) {
    if (p->steps->finish != nullptr) {
        batch* b = &p->last;
        b->first = p->nextblock;
        b->nblocks = 0;
        p->steps->finish(p->steps->ctx, p->lastdst, b);
        outbatch o = outof(b);
        p->result.writeerr = outbatches(p->out, &o, 1);
        if (p->result.writeerr != 0) {
            return;
        }
        notelast(p, b);
    }
    p->result.writeerr = outrest(p->out);
}

// The run without threads: each batch read, transformed and written in turn,
// all in the first slot, then the finishing block.
void runonethread(pipeline* p, bool last, loopend e) {
    batch* b = &p->slots[0];
    for (;;) {
        transformbatch(p, 0, b);
        outbatch o = outof(b);
        p->result.writeerr = outbatches(p->out, &o, 1);
        if (p->result.writeerr != 0) {
            return;
        }
        notelast(p, b);
        if (last) {
            p->readend = e;
            finishrun(p);
            return;
        }
        last = readbatch(p, b, &e);
    }
}

// Takes the write turn while the batch next in file order is done: writes it
// and every done batch behind it at once, frees their slots, and goes on
// while more are done; after the last batch, runs the finish step. Called
// with the lock held, and returns with it held.
//
// A slot that comes free may be read into at once, but its dst bytes change
// only when a batch with blocks is transformed there, and that batch is then
// written after it: so the last block written stays in place for the finish
// step, and so does the in of the last batch read, since no read follows it.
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
            notelast(p, &p->slots[slots[k]]);
        }
        p->nextwrite += n;
        for (int k = 0; k < n; k++) {
            p->state[slots[k]] = slotfree;
        }
        // Every worker that waits, waits to read: one of them can go on.
        p->turn.notify_one();
    }
    if (!p->stopped && p->nextwrite == p->total && !p->finished) {
        p->finished = true;
        lock.unlock();
        finishrun(p);
        lock.lock();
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
            loopend e{};
            const bool lastread = readbatch(p, &p->slots[s], &e);
            lock.lock();
            p->reading = false;
            if (lastread) {
                p->readend = e;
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

// Has the workers' lock and turn set up now, while a failure still leaves
// dst as it was: a threads library may set them up only at their first use
// and need memory for it (on Windows), and a lock that fails then would end
// the run after the commit. False when the lock cannot be had.
bool readylock(pipeline* p) {
    try {
        std::unique_lock<std::mutex> lock(p->m);
        p->turn.wait_for(lock, std::chrono::seconds(0));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace

pipeshape shapefor(int workers, int batchblocks, const blockroom& room) {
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
    s.incap = room.in * nb + room.inslack;
    s.dstcap = room.dst * nb;
    s.concap = room.con * nb;
    s.secrets = room.secrets;
    s.worksize = room.worksize;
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
    if (!readylock(p)) {
        delete p;
        return nullptr;
    }
    p->shape = *shape;
    const std::size_t in = linesup(shape->incap);
    const std::size_t dst = linesup(shape->dstcap);
    const std::size_t con = linesup(shape->concap);
    const std::size_t perslot = in + dst + con;
    // The finishing block takes the room of one block of a batch.
    const auto nb = static_cast<std::size_t>(shape->batchblocks > 1 ? shape->batchblocks : 1);
    const std::size_t finishdst = linesup(shape->dstcap / nb);
    const std::size_t finishcon = linesup(shape->concap / nb);
    // The program's memory first, on whole pages, then the slots, then the
    // output of the finishing block.
    constexpr std::size_t page = 4096;
    p->workat = linesup(shape->secrets);
    p->workstride = linesup(shape->worksize);
    const std::size_t secrets =
        p->workat + p->workstride * static_cast<std::size_t>(shape->workers);
    p->secretsize = (secrets + page - 1) / page * page;
    // The bytes that wait between two writes: less than a unit of dst, and
    // the console text of the blocks of usual size that end in it.
    const std::size_t dstper = shape->dstcap / nb > 0 ? shape->dstcap / nb : 1;
    const std::size_t heldblocks = outunit / dstper + 2 < maxheld ? outunit / dstper + 2 : maxheld;
    const std::size_t heldcon = finishcon * heldblocks;
    p->memsize = p->secretsize + perslot * static_cast<std::size_t>(shape->nslots) + finishdst +
                 finishcon + outunit + heldcon;
    p->mem = static_cast<unsigned char*>(allocpages(p->memsize));
    if (p->mem == nullptr) {
        delete p;
        return nullptr;
    }
    // The program's secrets are kept out of core dumps and swap first and on
    // their own, so that they are whenever the system allows that much; then
    // the batches, which hold plaintext, slot by slot, as far as it allows.
    guardsecret(p->mem, p->secretsize);
    for (int s = 0; s < shape->nslots; s++) {
        batch& b = p->slots[s];
        b = batch{};
        b.in = p->mem + p->secretsize + perslot * static_cast<std::size_t>(s);
        b.dst = b.in + in;
        b.con = b.dst + dst;
        guardsecret(b.in, perslot);
    }
    p->last = batch{};
    p->last.dst = p->mem + p->secretsize + perslot * static_cast<std::size_t>(shape->nslots);
    p->last.con = p->last.dst + finishdst;
    p->held = outheld{};
    p->held.dst = p->last.con + finishcon;
    p->held.con = p->held.dst + outunit;
    p->held.concap = heldcon;
    guardsecret(p->last.dst, finishdst + finishcon + outunit + heldcon);
    return p;
}

int pipeworkers(const pipeline* p) {
    return p->shape.workers;
}

int pipebatch(const pipeline* p) {
    return p->shape.batchblocks;
}

std::size_t pipeincap(const pipeline* p) {
    return p->shape.incap;
}

void* pipesecrets(pipeline* p) {
    return p->mem;
}

void* pipework(pipeline* p, int worker) {
    return p->mem + p->workat + p->workstride * static_cast<std::size_t>(worker);
}

loopend piperun(pipeline* p, const pipesteps* steps, blockout* out) {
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
    p->finished = false;
    p->readend = loopend{};
    p->result = loopend{};
    p->lastdst = nullptr;
    outhold(out, &p->held);
    const long long before = out->blocks;

    // The first batch decides whether threads are worth starting.
    loopend e{};
    const bool last = readbatch(p, &p->slots[0], &e);
    if (p->shape.workers == 1 || p->shape.nslots < 2 || last) {
        runonethread(p, last, e);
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
    outhold(out, nullptr);
    loopend end = p->result;
    end.blocks = out->blocks - before;
    end.data = p->readend.data;
    end.readerr = p->readend.readerr;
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
