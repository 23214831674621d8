#include "blocks/pipeline.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"

// Where each slot stands: free; being read into by the worker that holds
// it; held by that worker while it transforms the batch; done and waiting
// for its turn to be written; or written and kept, since the last block
// written lies in it, until a batch with blocks is written after it.
namespace {
enum : int { slotfree, slotread, slotbusy, slotdone, slotkept };

// No batch read at its place has ended the data, or the reads at places, yet.
constexpr long long noend = LLONG_MAX;
} // namespace

struct pipeline {
    pipeshape shape;
    unsigned char* mem;
    std::size_t memsize;
    std::size_t secretsize; // the program's secrets and the work areas at the start of mem
    std::size_t workat;     // where the work areas start among them
    std::size_t workstride; // and the room of each
    batch slots[maxslots];
    batch last;   // where the finish step renders the block after the last
    outheld held; // where the block output holds bytes between two writes

    // The turns of the workers, under m. Batch n, while it is on its way, is
    // in slot pending[n mod nslots]: no more than nslots are on their way.
    std::mutex m;
    std::condition_variable idle; // a slot or the read turn came free, the reads at places
                                  // or the run ended: only workers that wait to read wait on it
    int state[maxslots];
    int pending[maxslots];
    long long nextread;  // the batch read next
    long long nextwrite; // the batch written next
    long long total;     // the number of batches, once the last is read; else -1
    bool fixed;          // the batches are read at their places; else in turn
    long long endat;     // the first batch read at its place that ended the data or
                         // the reads at places, as far as known (noend: none yet)
    fixedread endhow;    // ... and how it ended them
    long long readsdone; // every batch read at its place before this one has been read
    bool reading;        // a worker holds the read turn
    bool writing;        // a worker holds the write turn
    bool stopped;        // dst refused bytes: every worker ends after its step
    bool finished;       // the finish step has run
    int waiting;         // the workers that wait on idle
    int kept;            // the slot kept for the last block written, or -1

    const pipesteps* steps;
    blockout* out;
    long long nextblock;   // the number of the first block of the next batch read in turn
    loopend readend;       // what the batch that ended the data found
    const batch* lastread; // that batch, or the one that ended the reads at places
    loopend result;        // what the writes found
    // The dst bytes of the last block written end here (null when none was).
    const unsigned char* lastdst;
};

namespace {

// The memory of one worker's secrets lies this far from another's: a
// processor's prefetching reaches into the memory near what it reads and
// writes, and work areas closer than that put lines that their workers write
// all the time into the caches of other processors (four workers took a
// quarter more processor time than one for the same work, with them side by
// side). The room between them is never touched, and so takes no memory.
constexpr std::size_t workapart = 65536;

// n rounded up to a whole number of units of workapart.
std::size_t apart(std::size_t n) {
    return (n + workapart - 1) / workapart * workapart;
}

// Reads batch n at its place into b with the program's step.
fixedread readplaced(pipeline* p, batch* b, long long n, loopend* end) {
    b->first = n * p->shape.batchblocks + 1;
    b->nblocks = 0;
    b->rest = blockin{0, 0};
    *end = loopend{};
    return p->steps->readfixed(p->steps->ctx, b, n, end);
}

// Notes the blocks of batch b, read at its place, as those read so far, for
// a batch read in turn after it or the finishing block.
void noteplaced(pipeline* p, const batch* b) {
    p->nextblock = b->first + b->nblocks;
}

// Reads the next batch in turn into b with the program's step: last with the
// last batch, whose word on the end of the run goes to *end, else inturn.
fixedread readinturn(pipeline* p, batch* b, loopend* end) {
    b->first = p->nextblock;
    b->nblocks = 0;
    b->rest = blockin{0, 0};
    *end = loopend{};
    const bool last = p->steps->read(p->steps->ctx, b, end);
    p->nextblock += b->nblocks;
    return last ? fixedread::last : fixedread::inturn;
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
// writes the block it renders with what the block output holds: the last
// write of the run.
void finishrun(pipeline* p) {
    batch* b = &p->last;
    b->first = p->nextblock;
    b->nblocks = 0;
    if (p->steps->finish != nullptr) {
        p->steps->finish(p->steps->ctx, p->lastdst, p->lastread, b);
    }
    outbatch o = outof(b);
    p->result.writeerr = outlast(p->out, &o, 1);
    if (p->result.writeerr == 0) {
        notelast(p, b);
    }
}

// The run without threads: each batch read, transformed and written in turn,
// all in the first slot, then the finishing block. The first batch, n, has
// been read, and found how.
void runonethread(pipeline* p, long long n, fixedread how, loopend e) {
    batch* b = &p->slots[0];
    for (;;) {
        transformbatch(p, 0, b);
        outbatch o = outof(b);
        // The last batch of a run without a finish step is its last write.
        const bool final = how == fixedread::last && p->steps->finish == nullptr;
        p->result.writeerr = final ? outlast(p->out, &o, 1) : outbatches(p->out, &o, 1);
        if (p->result.writeerr != 0) {
            return;
        }
        notelast(p, b);
        if (how == fixedread::last) {
            p->readend = e;
            p->lastread = b;
            if (!final) {
                finishrun(p);
            }
            return;
        }
        if (how == fixedread::inturn) {
            p->fixed = false; // the next batches are read in turn
        }
        n++;
        if (p->fixed) {
            how = readplaced(p, b, n, &e);
            noteplaced(p, b);
        } else {
            how = readinturn(p, b, &e);
        }
    }
}

// A worker that waits is woken only while fewer batches than this wait to be
// written: with more, the writer has work for longer than a worker woken now
// takes to bring it the next, so the waiting worker sleeps on, and runs
// where the writer is the bottleneck sleep and wake far less often.
constexpr int fedwriter = 3;

// The batches done that wait to be written. Called with the lock held.
int queued(const pipeline* p) {
    int n = 0;
    for (int s = 0; s < p->shape.nslots; s++) {
        n += p->state[s] == slotdone ? 1 : 0;
    }
    return n;
}

// Whether a worker may begin a read now: at places until they end there,
// else while no other holds the read turn. Called with the lock held.
bool readcanbegin(const pipeline* p) {
    return p->fixed ? p->endat == noend : !p->reading;
}

// A free slot for the next batch: the one the worker used last, or else the
// first free one from its home on; -1 when none is free. Called with the
// lock held.
int freeslot(const pipeline* p, int last, int home) {
    if (p->state[last] == slotfree) {
        return last;
    }
    for (int k = 0; k < p->shape.nslots; k++) {
        const int t = (home + k) % p->shape.nslots;
        if (p->state[t] == slotfree) {
            return t;
        }
    }
    return -1;
}

// Whether a worker that waits to read at its place should be woken: a read
// can begin, and the writer needs more. Called with the lock held.
bool wantreader(const pipeline* p) {
    return p->waiting > 0 && p->fixed && readcanbegin(p) && queued(p) < fedwriter;
}

// Lets one worker that waits to read know that slots came free, where a read
// can begin now and the writer needs more: it passes the word on to the next
// as it takes a slot (passon), so that the writer, whose turn every other
// waits for, wakes one worker at most per write. In turn, the holder of the
// read turn lets one know when it leaves it. Called with the lock held.
void wakereader(pipeline* p) {
    if (wantreader(p) || (p->waiting > 0 && !p->fixed && readcanbegin(p))) {
        p->idle.notify_one();
    }
}

// A worker that has just taken a slot to read at its place lets the next
// worker that waits know when another slot is free and the writer needs
// more. Called with the lock held.
void passon(pipeline* p) {
    if (wantreader(p) && freeslot(p, 0, 0) >= 0) {
        p->idle.notify_one();
    }
}

// Whether batch n, read at its place or not as placed says, lies behind the
// batch that ends the data or the reads at places: it is dropped, never
// written. Called with the lock held.
bool dropped(const pipeline* p, bool placed, long long n) {
    return placed && n > p->endat;
}

// The reads at places have ended, at batch endat, and every batch before it
// has been read: the batches read behind it are dropped (those done free
// their slots now, the others when their workers find them dropped), and
// either the number of batches is known, or the batches from the next one on
// are read in turn. Every worker that waits goes on to its end or to read.
// Called with the lock held.
void endplaces(pipeline* p) {
    const int nslots = p->shape.nslots;
    for (long long k = p->endat + 1; k < p->nextread; k++) {
        const int s = p->pending[k % nslots];
        if (p->state[s] == slotdone) {
            p->state[s] = slotfree;
        }
    }
    noteplaced(p, p->lastread);
    if (p->endhow == fixedread::last) {
        p->total = p->endat + 1;
    } else {
        p->fixed = false;
        p->nextread = p->endat + 1;
    }
    p->idle.notify_all();
}

// Notes that batch n, read at its place into slot s, found how (with e):
// the first batch to end the data or the reads at places so far is noted, and
// once every batch before it has been read, the reads at places end there.
// Called with the lock held.
void placedread(pipeline* p, long long n, int s, fixedread how, const loopend& e) {
    const int nslots = p->shape.nslots;
    if (how != fixedread::more && n < p->endat) {
        p->endat = n;
        p->endhow = how;
        p->readend = e;
        p->lastread = &p->slots[s];
    }
    while (p->readsdone < p->nextread && p->readsdone <= p->endat &&
           p->state[p->pending[p->readsdone % nslots]] != slotread) {
        p->readsdone++;
    }
    if (p->fixed && p->total < 0 && p->readsdone > p->endat) {
        endplaces(p);
    }
}

// Notes that the batch read in turn into slot s found how (with e): the read
// turn is free, and after the last batch the number of batches is known, so
// that every worker that waits ends. Called with the lock held.
void turnread(pipeline* p, int s, fixedread how, const loopend& e) {
    p->reading = false;
    if (how == fixedread::last) {
        p->readend = e;
        p->lastread = &p->slots[s];
        p->total = p->nextread;
        p->idle.notify_all(); // none of the others will read: they end
    } else if (p->waiting > 0) {
        p->idle.notify_one(); // the read turn is free for one of them
    }
}

// Frees the slots of the n batches just written, but for the last of them
// with blocks, whose slot is kept in place of the one kept before, so that
// the last block written stays where finish finds it. Called with the lock
// held.
void freewritten(pipeline* p, const int* slots, int n) {
    int keep = -1;
    for (int k = n - 1; k >= 0 && keep < 0; k--) {
        keep = p->slots[slots[k]].nblocks > 0 ? slots[k] : -1;
    }
    int freed = 0;
    for (int k = 0; k < n; k++) {
        if (slots[k] != keep) {
            p->state[slots[k]] = slotfree;
            freed++;
        }
    }
    if (keep >= 0) {
        if (p->kept >= 0) {
            p->state[p->kept] = slotfree;
            freed++;
        }
        p->kept = keep;
        p->state[keep] = slotkept;
    }
    if (freed > 0) {
        wakereader(p);
    }
}

// Takes the write turn while the batch next in file order is done: writes it
// and every done batch behind it at once, frees their slots (keeping the one
// of the last block written), and goes on while more are done; after the
// last batch, runs the finish step. Called with the lock held, and returns
// with it held.
//
// A batch read at its place behind the one that ends the data is never
// written: that one is written only once every batch before it has been
// read, and the reads at places have ended there (endplaces) as the last of
// them was noted, dropping every batch done behind it.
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
            p->idle.notify_all(); // none of the others will read: they end
            break;
        }
        for (int k = 0; k < n; k++) {
            notelast(p, &p->slots[slots[k]]);
        }
        p->nextwrite += n;
        freewritten(p, slots, n);
    }
    if (!p->stopped && p->nextwrite == p->total && !p->finished) {
        p->finished = true;
        lock.unlock();
        finishrun(p);
        lock.lock();
    }
    p->writing = false;
}

// A worker: takes a free slot, preferring the one it used last, and the next
// batch: reads it into the slot (at its place, at once with others, or in
// turn), transforms it, and then writes it, with the batches done behind it,
// when it is next in file order and no one else is writing. Ends once no
// batch is left to read, or dst has refused bytes. The first worker may bring
// the first batch, read already into slot held at its place or not as placed
// says.
void worker(pipeline* p, int w, int held, bool placed) {
    const int nslots = p->shape.nslots;
    // The slots this worker looks at first, so that each worker mostly
    // reuses the memory that its own processor's caches hold.
    const int home = static_cast<int>(static_cast<long long>(w) * nslots / p->shape.workers);
    int last = held >= 0 ? held : home;
    long long n = 0; // the batch the worker holds
    std::unique_lock<std::mutex> lock(p->m);
    for (;;) {
        int s = held;
        held = -1;
        if (s < 0) {
            for (;;) {
                if (p->stopped || p->total >= 0) {
                    return;
                }
                s = readcanbegin(p) ? freeslot(p, last, home) : -1;
                if (s >= 0) {
                    break;
                }
                p->waiting++;
                p->idle.wait(lock);
                p->waiting--;
            }
            placed = p->fixed;
            p->reading = !placed;
            n = p->nextread++;
            p->state[s] = slotread;
            p->pending[n % nslots] = s;
            passon(p);
            lock.unlock();
            loopend e{};
            const fixedread how =
                placed ? readplaced(p, &p->slots[s], n, &e) : readinturn(p, &p->slots[s], &e);
            lock.lock();
            p->state[s] = slotbusy;
            if (placed) {
                placedread(p, n, s, how, e);
            } else {
                turnread(p, s, how, e);
            }
        }
        last = s;
        if (!dropped(p, placed, n)) {
            lock.unlock();
            transformbatch(p, w, &p->slots[s]);
            lock.lock();
        }
        if (dropped(p, placed, n)) {
            p->state[s] = slotfree;
            wakereader(p);
            continue;
        }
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
            threads[w] = std::thread(worker, p, w, -1, false);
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
        p->idle.wait_for(lock, std::chrono::seconds(0));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The usual blocks of a batch for so many workers: larger batches for a small
// pool, where each hand-over between threads costs a switch of processor;
// half as large for a larger pool, whose slots would otherwise take too much
// memory.
int usualbatch(int workers) {
    return workers <= 4 ? maxbatch : maxbatch / 2;
}

// The blocks per batch for so many workers on a run of at most blocks blocks
// (blocks < 0: not known), before the bound of maxbatch: batchblocks where it
// is given (not 0), else the usual number, or the blocks of the run when they
// are fewer.
int fitbatch(int batchblocks, int workers, long long blocks) {
    if (batchblocks > 0) {
        return batchblocks;
    }
    const int usual = usualbatch(workers);
    return blocks >= 0 && blocks < usual ? (blocks > 0 ? static_cast<int>(blocks) : 1) : usual;
}

// The number of workers for this machine: one per processor this process may
// run on, at most busyworkers.
int poolsize() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    int usable = usablecpus();
    if (usable > 0 && (n <= 0 || usable < n)) {
        n = usable;
    }
    return n < 1 ? 1 : (n > busyworkers ? busyworkers : n);
}

} // namespace

pipeshape shapefor(int workers, int batchblocks, const blockroom& room, long long blocks) {
    pipeshape s{};
    s.workers = workers < 1 ? 1 : (workers > maxworkers ? maxworkers : workers);
    const int fit = fitbatch(batchblocks, s.workers, blocks);
    s.batchblocks = fit < maxbatch ? fit : maxbatch;
    s.nslots = s.workers == 1 ? 1 : (2 * s.workers + 3 < maxslots ? 2 * s.workers + 3 : maxslots);
    const auto nb = static_cast<std::size_t>(s.batchblocks);
    s.incap = room.in * nb + room.inslack;
    s.dstcap = room.dst * nb;
    s.concap = room.con * nb;
    s.secrets = room.secrets;
    s.worksize = room.worksize;
    return s;
}

int poolfor(long long blocks) {
    const int n = poolsize();
    if (blocks < 0) {
        return n;
    }
    const long long batches = (blocks + usualbatch(n) - 1) / usualbatch(n);
    return batches < n ? (batches > 1 ? static_cast<int>(batches) : 1) : n;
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
    // The program's memory first, its own secrets and then the work areas,
    // each on units of workapart, then the slots, then the output of the
    // finishing block.
    p->workat = apart(shape->secrets);
    p->workstride = apart(shape->worksize);
    p->secretsize = p->workat + p->workstride * static_cast<std::size_t>(shape->workers);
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
    // The room between them is never touched.
    guardsecret(p->mem, shape->secrets);
    for (int w = 0; w < shape->workers; w++) {
        guardsecret(pipework(p, w), shape->worksize);
    }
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
    p->fixed = steps->readfixed != nullptr;
    p->endat = noend;
    p->endhow = fixedread::more;
    p->readsdone = 0;
    p->reading = false;
    p->writing = false;
    p->stopped = false;
    p->finished = false;
    p->waiting = 0;
    p->kept = -1;
    p->readend = loopend{};
    p->lastread = nullptr;
    p->result = loopend{};
    p->lastdst = nullptr;
    outhold(out, &p->held);
    const long long before = out->blocks;

    // The first batch decides whether threads are worth starting.
    loopend e{};
    const bool placed = p->fixed;
    const fixedread how =
        placed ? readplaced(p, &p->slots[0], 0, &e) : readinturn(p, &p->slots[0], &e);
    if (placed) {
        noteplaced(p, &p->slots[0]);
    }
    if (p->shape.workers == 1 || p->shape.nslots < 2 || how == fixedread::last) {
        runonethread(p, 0, how, e);
    } else {
        {
            std::unique_lock<std::mutex> lock(p->m);
            p->state[0] = slotbusy;
            p->pending[0] = 0;
            p->nextread = 1;
            if (placed) {
                placedread(p, 0, 0, how, e);
            }
        }
        std::thread threads[maxworkers];
        const int started = startworkers(p, threads);
        worker(p, 0, 0, placed);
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

int pipewaiting(pipeline* p) {
    const std::lock_guard<std::mutex> lock(p->m);
    return p->waiting;
}

void pipefree(pipeline* p) {
    if (p == nullptr) {
        return;
    }
    wipe(p->mem, p->shape.secrets);
    for (int w = 0; w < p->shape.workers; w++) {
        wipe(pipework(p, w), p->shape.worksize);
    }
    wipe(p->mem + p->secretsize, p->memsize - p->secretsize);
    freepages(p->mem, p->memsize);
    delete p;
}
