// The block pipeline on its own, with steps of the test's: far more batches
// than slots, read in turn in batches of random sizes or at their places,
// workers that take random times, and every block must still leave in file
// order with its own bytes, once; batches read at places behind an early end
// dropped; and every worker that waits when the run ends, ending with it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/pipeline.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

// The bytes of block n: its number and a length that varies with it, so that
// a block written twice, lost or taken from another batch shows in dst.
std::string blockbytes(long long n) {
    std::string s(1, '<');
    s += std::to_string(n);
    s += ':';
    s.append(static_cast<std::size_t>(n % 23), static_cast<char>('a' + n % 26));
    s += '>';
    return s;
}

std::string blocktext(long long n) {
    return "block " + std::to_string(n) + "\n";
}

// How the fake steps read their batches: in turn, or at their places.
enum class reads { inturn, places };

// Steps that make nblocks blocks in batches of random sizes, read in turn, or
// in full batches at their places: the read step puts each block's bytes into
// the batch's in (at places after a random pause, so that reads end out of
// order), the transform step copies them to dst after a random pause, so
// that a slot handed on too early changes them.
struct fakerun {
    long long nblocks;
    int batchblocks;
    int maxpause_us;
    reads how = reads::inturn;
    long long handover = 0; // at places: the first block read in turn (0: none)
    long long endsat = 0;   // at places: a failing read ends the data before this block (0: none)
    int holdend = 0; // the batch of either waits until so many blocks behind it are transformed
    std::atomic<int> behind{0};         // the blocks behind it transformed
    bool turnbegun = false;             // the reads in turn have begun (the reader's own)
    std::atomic<long long> lastread{0}; // the last block of the batch the finish step was given
    std::string rest = {};              // the rest of that batch, as the finish step found it
    bool randomsizes = true;            // else every batch as full as it can be
    std::size_t pad = 0; // bytes put behind each block's own, so that a block fills a unit of dst
    std::mt19937 sizes{7};
    long long next = 1; // the reader's next block
    std::atomic<int> transformed{0};
    std::atomic<bool> otherthread{false};
    bool countthreads = false;       // count the threads of the process at the first read
    int startthreads = 0;            // (before the pipeline may start any),
    std::atomic<int> mostthreads{0}; // and the most of them seen in the transforms
    std::thread::id caller = std::this_thread::get_id();
    std::string last = {};    // the bytes of the last block written, as the finish step finds them
    bool finishblock = false; // the finish step renders the block after the last
    std::atomic<int> finishes{0}; // the times the finish step ran
    long long finishfirst = 0;    // the number it was given for its block
    // The caller's first transform waits until a block has been transformed in
    // another thread, so that every run of several workers hands work to one
    // of them, however the system schedules the threads it starts.
    bool handout = false;
    bool handedout = false; // the caller has waited so (the caller's own)
    // Workers held at the end of a run: the read of block holdblock's batch
    // waits until waiters workers wait in the pipeline; the first transform
    // waits, as holdfirst says, until so many wait, or until that read has
    // ended and none waits any longer.
    pipeline* pipe = nullptr;
    long long holdblock = 0;
    int waiters = 0;
    enum { nohold, untilwaiting, untilnone } holdfirst = nohold;
    std::atomic<bool> heldread{false};
    std::atomic<bool> holdfailed{false}; // a hold gave up waiting
};

// The longest the caller waits for another thread to take work: far more
// than a thread takes to start, even under an emulator on a loaded machine.
constexpr auto handoutwait = std::chrono::seconds(10);

// Holds the calling worker until done says so, for at most handoutwait;
// false when it gave up.
template <class Done> bool holduntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + handoutwait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Notes, as the read of block holdblock's batch returns, that it has ended.
struct readdone {
    fakerun* f;
    const batch* b;
    readdone(fakerun* run, const batch* read) : f(run), b(read) {}
    readdone(const readdone&) = delete;
    readdone& operator=(const readdone&) = delete;
    ~readdone() {
        if (b->first == f->holdblock) {
            f->heldread = true;
        }
    }
};

// Holds the read of block holdblock's batch until waiters workers wait.
void holdread(fakerun* f, const batch* b) {
    if (f->pipe != nullptr && b->first == f->holdblock &&
        !holduntil([f] { return pipewaiting(f->pipe) == f->waiters; })) {
        f->holdfailed = true;
    }
}

constexpr std::size_t blockroom = 64;

// The threads of this process, as /proc/self/task lists them.
int threadcount() {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator t("/proc/self/task", ec), end; !ec && t != end;
         t.increment(ec)) {
        n++;
    }
    return n;
}

// The rest that the last batch read at places leaves for the finish step.
std::string restof(long long nblocks) {
    return "rest of " + std::to_string(nblocks);
}

// Puts block n's bytes at used in b's in, as its block k; those of a block
// read at its place behind the end or the reads in turn are marked, so that
// such a block shows in dst when it is written.
void putblock(const fakerun* f, batch* b, int k, long long n, std::size_t* used,
              bool behind = false) {
    std::string s = blockbytes(n) + std::string(f->pad, '.');
    s[0] = behind ? 'X' : s[0];
    std::memcpy(b->in + *used, s.data(), s.size());
    b->blocks[k] = blockin{*used, s.size()};
    *used += s.size();
}

// Reads batch n at its place: full batches up to where the data ends, or
// where a failing read ends it, or where the reads in turn take over.
fixedread fakefixed(void* ctx, batch* b, long long n, loopend* end) {
    auto* f = static_cast<fakerun*>(ctx);
    readdone mark{f, b};
    EXPECT_EQ(b->first, n * f->batchblocks + 1) << "a batch at another place than its number's";
    holdread(f, b);
    thread_local std::mt19937 pause(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    if (f->maxpause_us > 0) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(pause() % static_cast<unsigned>(f->maxpause_us)));
    }
    // The failing read, or the first block read in turn, is in one batch;
    // those behind it read at their places as ever, and are dropped.
    const long long last = b->first + f->batchblocks - 1;
    const bool fails = f->endsat >= b->first && f->endsat <= last;
    const bool hands = f->handover >= b->first && f->handover <= last && f->handover <= f->nblocks;
    const long long upto = fails ? f->endsat - 1 : (hands ? f->handover - 1 : f->nblocks);
    const long long at = f->endsat > 0 ? f->endsat : f->handover;
    std::size_t used = 0;
    for (long long m = b->first; m <= upto && b->nblocks < f->batchblocks; m++) {
        putblock(f, b, b->nblocks, m, &used, at > 0 && m >= at);
        b->nblocks++;
    }
    if (last < upto) {
        return fixedread::more;
    }
    if (fails || hands) {
        // Hold the end until batches behind it have been read and transformed.
        holduntil([f] { return f->behind >= f->holdend; });
        EXPECT_GE(f->behind, f->holdend) << "no batch behind the end was transformed";
    }
    if (fails) {
        end->readerr = EIO;
        return fixedread::last;
    }
    if (hands) {
        return fixedread::inturn;
    }
    if (b->first > f->nblocks) {
        return fixedread::last; // past the end: dropped
    }
    const std::string r = restof(f->nblocks);
    std::memcpy(b->in + used, r.data(), r.size());
    b->rest = blockin{used, r.size()};
    end->data = dataend::damaged;
    return fixedread::last;
}

bool fakeread(void* ctx, batch* b, loopend* end) {
    auto* f = static_cast<fakerun*>(ctx);
    holdread(f, b);
    readdone mark{f, b};
    if (f->how == reads::places && !f->turnbegun) {
        EXPECT_EQ(b->first, f->handover) << "the reads in turn began at another block";
        f->next = b->first;
        f->turnbegun = true;
    }
    EXPECT_EQ(b->first, f->next) << "a batch numbered out of order";
    if (f->countthreads && b->first == 1) {
        f->startthreads = threadcount();
    }
    int want = f->randomsizes
                   ? static_cast<int>(f->sizes() % static_cast<unsigned>(f->batchblocks)) + 1
                   : f->batchblocks;
    std::size_t used = 0;
    while (b->nblocks < want && f->next <= f->nblocks) {
        putblock(f, b, b->nblocks, f->next, &used);
        b->nblocks++;
        f->next++;
    }
    end->data = dataend::damaged;
    return f->next > f->nblocks;
}

void faketransform(void* ctx, int worker, batch* b, int k) {
    auto* f = static_cast<fakerun*>(ctx);
    EXPECT_GE(worker, 0);
    if (b->first + k == 1 && f->holdfirst != fakerun::nohold) {
        const bool held = f->holdfirst == fakerun::untilwaiting
                              ? holduntil([f] { return pipewaiting(f->pipe) == f->waiters; })
                              : holduntil([f] { return f->heldread && pipewaiting(f->pipe) == 0; });
        f->holdfailed = f->holdfailed || !held;
    }
    if (std::this_thread::get_id() != f->caller) {
        f->otherthread = true;
    } else if (f->handout && !f->handedout) {
        f->handedout = true;
        holduntil([f] { return f->otherthread.load(); });
    }
    if (f->countthreads) {
        const int n = threadcount();
        for (int most = f->mostthreads;
             n > most && !f->mostthreads.compare_exchange_weak(most, n);) {
        }
    }
    thread_local std::mt19937 pause(static_cast<unsigned>(worker) + 1);
    if (f->maxpause_us > 0) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(pause() % static_cast<unsigned>(f->maxpause_us)));
    }
    const std::size_t n = b->blocks[k].count;
    std::memcpy(b->dst + dststart(b, k), b->in + b->blocks[k].at, n);
    b->dstend[k] = dststart(b, k) + n;
    std::string t = blocktext(b->first + k);
    std::memcpy(b->con + constart(b, k), t.data(), t.size());
    b->conend[k] = constart(b, k) + t.size();
    f->transformed++;
    if (b->in[b->blocks[k].at] == 'X') {
        f->behind++;
    }
}

// Keeps the bytes of the last block written, where the pipeline says they lie.
// When asked, renders the block after the last as the transform would.
void fakefinish(void* ctx, const unsigned char* lastdst, const batch* lastread, batch* b) {
    auto* f = static_cast<fakerun*>(ctx);
    f->finishes++;
    f->finishfirst = b->first;
    if (lastdst != nullptr) {
        const std::size_t n = blockbytes(b->first - 1).size();
        f->last.assign(reinterpret_cast<const char*>(lastdst) - n, n);
    }
    f->lastread = lastread->first + lastread->nblocks - 1;
    f->rest.assign(reinterpret_cast<const char*>(lastread->in) + lastread->rest.at,
                   lastread->rest.count);
    if (f->finishblock) {
        const std::string s = blockbytes(b->first);
        const std::string t = blocktext(b->first);
        std::memcpy(b->dst, s.data(), s.size());
        std::memcpy(b->con, t.data(), t.size());
        b->dstend[0] = s.size();
        b->conend[0] = t.size();
        b->nblocks = 1;
    }
}

pipeshape shape(int workers, int batchblocks, int nslots, std::size_t pad = 0) {
    pipeshape s{};
    s.workers = workers;
    s.batchblocks = batchblocks;
    s.nslots = nslots;
    const auto room = (blockroom + pad) * static_cast<std::size_t>(batchblocks);
    s.incap = room;
    s.dstcap = room;
    s.concap = room;
    return s;
}

// What a run of the fake steps ended with, and the bytes of its last block
// written, read where the pipeline says they lie before it is freed.
struct fakeend {
    loopend end;
    std::string last;
};

fakeend runfake(fakerun* f, const pipeshape& s, blockout* out) {
    fakeend r{};
    pipeline* p = pipenew(&s);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) {
        return r;
    }
    pipesteps steps{f, f->how == reads::places ? fakefixed : nullptr, fakeread, faketransform,
                    fakefinish};
    f->pipe = p;
    r.end = piperun(p, &steps, out);
    f->pipe = nullptr;
    r.last = f->last;
    pipefree(p);
    return r;
}

TEST(Pipeline, BlocksLeaveInOrderUnderPressure) {
    struct pressure {
        int workers;
        int batchblocks;
        int nslots;
        int maxpause_us;
        reads how = reads::inturn;
        long long handover = 0; // at places: the first block read in turn
        int holdend = 0;        // ... whose batch waits for so many blocks behind it
    };
    const pressure cases[] = {
        {.workers = 1, .batchblocks = 3, .nslots = 1, .maxpause_us = 0},
        {.workers = 2, .batchblocks = 1, .nslots = 2, .maxpause_us = 200},
        {.workers = 2, .batchblocks = 3, .nslots = 3, .maxpause_us = 300},
        {.workers = 4, .batchblocks = 2, .nslots = 3, .maxpause_us = 300},
        {.workers = 4, .batchblocks = 5, .nslots = 10, .maxpause_us = 100},
        {.workers = 1, .batchblocks = 3, .nslots = 1, .maxpause_us = 0, .how = reads::places},
        {.workers = 2, .batchblocks = 1, .nslots = 2, .maxpause_us = 200, .how = reads::places},
        {.workers = 4, .batchblocks = 2, .nslots = 3, .maxpause_us = 300, .how = reads::places},
        {.workers = 8, .batchblocks = 5, .nslots = 19, .maxpause_us = 100, .how = reads::places},
        // Handing over to the reads in turn inside a batch, at its start, and
        // in the first batch.
        {.workers = 1,
         .batchblocks = 4,
         .nslots = 1,
         .maxpause_us = 0,
         .how = reads::places,
         .handover = 1234},
        {.workers = 4,
         .batchblocks = 3,
         .nslots = 5,
         .maxpause_us = 200,
         .how = reads::places,
         .handover = 1234,
         .holdend = 3},
        {.workers = 4,
         .batchblocks = 4,
         .nslots = 10,
         .maxpause_us = 100,
         .how = reads::places,
         .handover = 2001,
         .holdend = 12},
        {.workers = 3,
         .batchblocks = 5,
         .nslots = 4,
         .maxpause_us = 100,
         .how = reads::places,
         .handover = 2},
    };
    const long long nblocks = 3000;
    std::string wantdst;
    std::string wantcon;
    for (long long n = 1; n <= nblocks; n++) {
        wantdst += blockbytes(n);
        wantcon += blocktext(n);
    }
    for (const pressure& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, batches of " +
                     std::to_string(c.batchblocks) + ", " + std::to_string(c.nslots) + " slots" +
                     (c.how == reads::places ? ", read at places" : ", read in turn") +
                     (c.handover > 0 ? ", in turn from block " + std::to_string(c.handover) : ""));
        fakerun f{nblocks, c.batchblocks, c.maxpause_us};
        f.how = c.how;
        f.handover = c.handover;
        f.holdend = c.holdend;
        f.handout = c.workers > 1;
        loopoutput out;
        fakeend r = runfake(&f, shape(c.workers, c.batchblocks, c.nslots), &out.o);
        EXPECT_EQ(r.end.data, dataend::damaged);
        EXPECT_EQ(r.end.readerr, 0);
        EXPECT_EQ(r.end.writeerr, 0);
        EXPECT_EQ(r.end.blocks, nblocks);
        EXPECT_EQ(r.last, blockbytes(nblocks)) << "the last block written is not where it is said";
        EXPECT_EQ(f.lastread, nblocks) << "the finish step was given another batch than the last";
        EXPECT_EQ(f.rest, c.how == reads::places && c.handover == 0 ? restof(nblocks) : "");
        EXPECT_EQ(f.transformed - f.behind, nblocks) << "blocks transformed but those dropped";
        EXPECT_TRUE(out.dst.bytes() == wantdst) << "dst bytes out of order or changed";
        EXPECT_TRUE(out.con.bytes() == wantcon) << "console text out of order or changed";
        EXPECT_EQ(f.otherthread, c.workers > 1) << "threads where none should be, or none at all";
    }
}

// Guards against batches read at places behind one that ends the data early
// being written, or being transformed into the slot of the last block
// written, which the finish step reads: the batch of the end holds its read
// until batches behind it have been transformed, and only the blocks before
// the end leave, with the end the failing read gave.
TEST(Pipeline, BatchesReadBehindAnEarlyEndAreDropped) {
    struct early {
        int workers;
        int batchblocks;
        int nslots;
        long long endsat;
    };
    const early cases[] = {
        {.workers = 4, .batchblocks = 4, .nslots = 8, .endsat = 41},  // a batch's first block
        {.workers = 4, .batchblocks = 4, .nslots = 8, .endsat = 43},  // inside a batch
        {.workers = 3, .batchblocks = 1, .nslots = 4, .endsat = 100}, // batches of one block
        {.workers = 2, .batchblocks = 5, .nslots = 3, .endsat = 1},   // the first block
        {.workers = 8, .batchblocks = 3, .nslots = 12, .endsat = 301},
    };
    for (const early& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, batches of " +
                     std::to_string(c.batchblocks) + ", " + std::to_string(c.nslots) +
                     " slots, the end before block " + std::to_string(c.endsat));
        fakerun f{1000, c.batchblocks, 50};
        f.how = reads::places;
        f.endsat = c.endsat;
        f.holdend = c.endsat == 1 ? 0 : 2 * c.batchblocks;
        f.finishblock = true;
        loopoutput out;
        fakeend r = runfake(&f, shape(c.workers, c.batchblocks, c.nslots), &out.o);
        std::string wantdst;
        std::string wantcon;
        for (long long n = 1; n <= c.endsat; n++) {
            wantdst += blockbytes(n); // the finishing block is numbered endsat
            wantcon += blocktext(n);
        }
        EXPECT_EQ(r.end.readerr, EIO);
        EXPECT_EQ(r.end.blocks, c.endsat);
        EXPECT_EQ(f.finishes, 1);
        EXPECT_EQ(f.finishfirst, c.endsat);
        EXPECT_EQ(r.last, c.endsat > 1 ? blockbytes(c.endsat - 1) : "")
            << "the last block written was overwritten before the finish step";
        EXPECT_TRUE(out.dst.bytes() == wantdst) << "blocks behind the end written, or lost";
        EXPECT_TRUE(out.con.bytes() == wantcon) << "console text of blocks behind the end";
    }
}

TEST(Pipeline, ARunOfOneBatchStartsNoThreads) {
    for (int workers : {2, 8}) {
        for (reads how : {reads::inturn, reads::places}) {
            fakerun f{5, 8, 0};
            f.randomsizes = false;
            f.how = how;
            loopoutput out;
            fakeend r = runfake(&f, shape(workers, 8, 4), &out.o);
            EXPECT_EQ(r.end.blocks, 5);
            std::string want;
            for (long long n = 1; n <= 5; n++) {
                want += blockbytes(n);
            }
            EXPECT_EQ(out.dst.bytes(), want);
            EXPECT_FALSE(f.otherthread) << workers << " workers";
        }
    }
}

// Guards against a finishing block lost, written twice, written before the
// last batch or numbered wrongly, and against a finish step run after dst
// has refused bytes.
TEST(Pipeline, TheFinishingBlockIsWrittenOnceAfterTheLast) {
    for (int workers : {1, 2, 4}) {
        for (long long nblocks : {0, 1, 8, 500}) {
            for (reads how : {reads::inturn, reads::places}) {
                SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(nblocks) +
                             " blocks before it" +
                             (how == reads::places ? ", read at places" : ""));
                fakerun f{nblocks, 4, 50};
                f.how = how;
                f.finishblock = true;
                loopoutput out;
                fakeend r = runfake(&f, shape(workers, 4, workers == 1 ? 1 : 4), &out.o);
                std::string wantdst;
                std::string wantcon;
                for (long long n = 1; n <= nblocks + 1; n++) {
                    wantdst += blockbytes(n);
                    wantcon += blocktext(n);
                }
                EXPECT_EQ(f.finishes, 1);
                EXPECT_EQ(f.finishfirst, nblocks + 1);
                EXPECT_EQ(r.end.writeerr, 0);
                EXPECT_EQ(r.end.blocks, nblocks + 1);
                EXPECT_EQ(r.last, nblocks > 0 ? blockbytes(nblocks) : "");
                EXPECT_TRUE(out.dst.bytes() == wantdst) << "dst bytes out of order or changed";
                EXPECT_TRUE(out.con.bytes() == wantcon) << "console text out of order or changed";
            }
        }
    }
    tempfile readonly;
    int err = 0;
    filestatus st{};
    const int fd = openread(utf8name(readonly.path).c_str(), &st, &err);
    ASSERT_GE(fd, 0);
    for (int workers : {1, 4}) {
        for (reads how : {reads::inturn, reads::places}) {
            fakerun f{1000, 4, 0};
            f.how = how;
            f.finishblock = true;
            loopoutput out;
            out.o.dst = fd;
            fakeend r = runfake(&f, shape(workers, 4, workers == 1 ? 1 : 4), &out.o);
            EXPECT_NE(r.end.writeerr, 0);
            EXPECT_EQ(f.finishes, 0) << workers << " workers: finished after a refused write";
            EXPECT_EQ(out.con.bytes(), "");
        }
    }
    closefile(fd);
}

// Guards against threads started for a run of one batch and left idle: the
// threads of the process, counted while the batch is transformed, are those
// that were there when the run began (a sanitizer may keep one of its own).
TEST(Pipeline, ARunOfOneBatchHasNoThreadsBesideTheCaller) {
#ifdef _WIN32
    const bool proc = false; // wine shows the /proc of its own Linux process there
#else
    const bool proc = std::filesystem::exists("/proc/self/task");
#endif
    if (!proc) {
        GTEST_SKIP() << "the threads of a process are counted in /proc/self/task, which this "
                        "system has not";
    }
    for (int workers : {2, 8, maxworkers}) {
        for (long long blocks : {1, 7, 8}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(blocks) +
                         " blocks");
            fakerun f{blocks, 8, 0};
            f.randomsizes = false;
            f.countthreads = true;
            loopoutput out;
            fakeend r = runfake(&f, shape(workers, 8, 4), &out.o);
            EXPECT_EQ(r.end.blocks, blocks);
            ASSERT_GE(f.startthreads, 1);
            EXPECT_EQ(f.mostthreads, f.startthreads)
                << "threads while the one batch was transformed";
        }
    }
    // And the count sees the threads of a run of more batches.
    fakerun f{100, 8, 200};
    f.countthreads = true;
    loopoutput out;
    runfake(&f, shape(4, 8, 6), &out.o);
    EXPECT_GE(f.mostthreads, f.startthreads + 3);
}

// A descriptor that refuses every write, and what it is.
struct refuser {
    const char* what;
    int fd;
};

// The descriptors that refuse every write on this system: a file open for
// reading only, and on POSIX the device that is always full.
std::vector<refuser> refusers(const tempfile& file) {
    std::vector<refuser> r;
    int err = 0;
    filestatus st{};
    r.push_back({"a file open for reading only", openread(utf8name(file.path).c_str(), &st, &err)});
#ifndef _WIN32
    r.push_back({"/dev/full", openwrite("/dev/full", 0666, &err)});
#endif
    return r;
}

// Guards against a pipeline that hangs or writes on when dst refuses bytes
// while the reader and the workers are busy.
TEST(Pipeline, ARefusedWriteStopsEveryThread) {
    tempfile readonly;
    for (const refuser& dst : refusers(readonly)) {
        ASSERT_GE(dst.fd, 0) << dst.what;
        for (int workers : {1, 2, 4}) {
            for (reads how : {reads::inturn, reads::places}) {
                SCOPED_TRACE(std::string(dst.what) + ", " + std::to_string(workers) + " workers" +
                             (how == reads::places ? ", read at places" : ""));
                fakerun f{100000, 4, 0};
                f.how = how;
                loopoutput out;
                out.o.dst = dst.fd;
                fakeend r = runfake(&f, shape(workers, 4, workers == 1 ? 1 : 4), &out.o);
                EXPECT_NE(r.end.writeerr, 0);
                EXPECT_EQ(r.end.blocks, 0);
                EXPECT_EQ(out.con.bytes(), "");
                EXPECT_LT(f.transformed, 100000) << "the readers went on to the end";
            }
        }
        closefile(dst.fd);
    }
}

// Runs the fake steps as runfake does, and ends the test program with a
// report when the run has not ended within a minute: a worker that waits for
// ever keeps it from returning.
fakeend runwatched(fakerun* f, const pipeshape& s, blockout* out) {
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
    fakeend r{};
    std::thread run([&] {
        fakeend got = runfake(f, s, out);
        const std::lock_guard<std::mutex> lock(m);
        r = got;
        done = true;
        ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!ended.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
        std::fprintf(stderr, "the run has not ended: a worker waits for ever\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    run.join();
    return r;
}

// Guards against a worker left waiting at the end of a run, for a free slot
// or the read turn, when the reads end or dst refuses bytes: a lost wake-up,
// which the pressure above meets only now and then. The shape leaves workers
// without a slot or the read turn; the test's steps hold the run until they
// wait, and every one of them must end, before the run writes on.
TEST(Pipeline, EveryWaitingWorkerEndsWithTheRun) {
    struct waitcase {
        const char* what;
        reads how;
        int nslots;
        long long nblocks;
        bool refused; // dst refuses bytes
        int waiters;
    };
    const waitcase cases[] = {
        {"the reads at places end while two wait for a slot", reads::places, 2, 2, false, 2},
        {"dst refuses bytes while three wait for a slot, read at places", reads::places, 2, 100,
         true, 3},
        {"the reads in turn end while two wait for the read turn", reads::inturn, 4, 2, false, 2},
        {"dst refuses bytes while three wait for a slot, read in turn", reads::inturn, 2, 100, true,
         3},
    };
    tempfile readonly;
    int err = 0;
    filestatus st{};
    const int refuser = openread(utf8name(readonly.path).c_str(), &st, &err);
    ASSERT_GE(refuser, 0);
    for (const waitcase& c : cases) {
        SCOPED_TRACE(c.what);
        fakerun f{c.nblocks, 1, 0};
        f.how = c.how;
        f.randomsizes = false;
        f.waiters = c.waiters;
        // Blocks of more than a unit each, so that the first write reaches dst.
        f.pad = outunit + 1000;
        if (c.refused) {
            f.holdfirst = fakerun::untilwaiting;
        } else {
            f.holdblock = 2;
            f.holdfirst = fakerun::untilnone;
        }
        loopoutput out;
        if (c.refused) {
            out.o.dst = refuser;
        }
        fakeend r = runwatched(&f, shape(4, 1, c.nslots, f.pad), &out.o);
        EXPECT_FALSE(f.holdfailed) << "the workers did not come to wait, or waited on";
        EXPECT_EQ(r.end.writeerr != 0, c.refused);
        EXPECT_EQ(r.end.blocks, c.refused ? 0 : c.nblocks);
    }
    closefile(refuser);
}

} // namespace
