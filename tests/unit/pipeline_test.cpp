// The block pipeline on its own, with steps of the test's: far more batches
// than slots, batches of random sizes, workers that take random times, and
// every block must still leave in file order with its own bytes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Steps that make nblocks blocks in batches of random sizes: the read step
// puts each block's bytes into the batch's in, the transform step copies them
// to dst after a random pause, so that a slot handed on too early changes them.
struct fakerun {
    long long nblocks;
    int batchblocks;
    int maxpause_us;
    bool randomsizes = true; // else every batch as full as it can be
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
};

// The longest the caller waits for another thread to take work: far more
// than a thread takes to start, even under an emulator on a loaded machine.
constexpr auto handoutwait = std::chrono::seconds(10);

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

bool fakeread(void* ctx, batch* b, loopend* end) {
    auto* f = static_cast<fakerun*>(ctx);
    EXPECT_EQ(b->first, f->next) << "a batch numbered out of order";
    if (f->countthreads && b->first == 1) {
        f->startthreads = threadcount();
    }
    int want = f->randomsizes
                   ? static_cast<int>(f->sizes() % static_cast<unsigned>(f->batchblocks)) + 1
                   : f->batchblocks;
    std::size_t used = 0;
    while (b->nblocks < want && f->next <= f->nblocks) {
        std::string s = blockbytes(f->next);
        std::memcpy(b->in + used, s.data(), s.size());
        b->blocks[b->nblocks] = blockin{used, s.size()};
        used += s.size();
        b->nblocks++;
        f->next++;
    }
    end->data = dataend::damaged;
    return f->next > f->nblocks;
}

void faketransform(void* ctx, int worker, batch* b, int k) {
    auto* f = static_cast<fakerun*>(ctx);
    EXPECT_GE(worker, 0);
    if (std::this_thread::get_id() != f->caller) {
        f->otherthread = true;
    } else if (f->handout && !f->handedout) {
        f->handedout = true;
        const auto until = std::chrono::steady_clock::now() + handoutwait;
        while (!f->otherthread && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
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
}

// Keeps the bytes of the last block written, where the pipeline says they lie.
// When asked, renders the block after the last as the transform would.
void fakefinish(void* ctx, const unsigned char* lastdst, batch* b) {
    auto* f = static_cast<fakerun*>(ctx);
    f->finishes++;
    f->finishfirst = b->first;
    if (lastdst != nullptr) {
        const std::size_t n = blockbytes(f->next - 1).size();
        f->last.assign(reinterpret_cast<const char*>(lastdst) - n, n);
    }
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

pipeshape shape(int workers, int batchblocks, int nslots) {
    pipeshape s{};
    s.workers = workers;
    s.batchblocks = batchblocks;
    s.nslots = nslots;
    const auto room = blockroom * static_cast<std::size_t>(batchblocks);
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
    pipesteps steps{f, fakeread, faketransform, fakefinish};
    r.end = piperun(p, &steps, out);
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
    };
    const pressure cases[] = {
        {.workers = 1, .batchblocks = 3, .nslots = 1, .maxpause_us = 0},
        {.workers = 2, .batchblocks = 1, .nslots = 2, .maxpause_us = 200},
        {.workers = 2, .batchblocks = 3, .nslots = 3, .maxpause_us = 300},
        {.workers = 4, .batchblocks = 2, .nslots = 3, .maxpause_us = 300},
        {.workers = 4, .batchblocks = 5, .nslots = 10, .maxpause_us = 100},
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
                     std::to_string(c.batchblocks) + ", " + std::to_string(c.nslots) + " slots");
        fakerun f{nblocks, c.batchblocks, c.maxpause_us};
        f.handout = c.workers > 1;
        loopoutput out;
        fakeend r = runfake(&f, shape(c.workers, c.batchblocks, c.nslots), &out.o);
        EXPECT_EQ(r.end.data, dataend::damaged);
        EXPECT_EQ(r.end.readerr, 0);
        EXPECT_EQ(r.end.writeerr, 0);
        EXPECT_EQ(r.end.blocks, nblocks);
        EXPECT_EQ(r.last, blockbytes(nblocks)) << "the last block written is not where it is said";
        EXPECT_EQ(f.transformed, nblocks);
        EXPECT_TRUE(out.dst.bytes() == wantdst) << "dst bytes out of order or changed";
        EXPECT_TRUE(out.con.bytes() == wantcon) << "console text out of order or changed";
        EXPECT_EQ(f.otherthread, c.workers > 1) << "threads where none should be, or none at all";
    }
}

TEST(Pipeline, ARunOfOneBatchStartsNoThreads) {
    for (int workers : {2, 8}) {
        fakerun f{5, 8, 0};
        f.randomsizes = false;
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

// Guards against a finishing block lost, written twice, written before the
// last batch or numbered wrongly, and against a finish step run after dst
// has refused bytes.
TEST(Pipeline, TheFinishingBlockIsWrittenOnceAfterTheLast) {
    for (int workers : {1, 2, 4}) {
        for (long long nblocks : {0, 1, 8, 500}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(nblocks) +
                         " blocks before it");
            fakerun f{nblocks, 4, 50};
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
    tempfile readonly;
    int err = 0;
    filestatus st{};
    const int fd = openread(utf8name(readonly.path).c_str(), &st, &err);
    ASSERT_GE(fd, 0);
    for (int workers : {1, 4}) {
        fakerun f{1000, 4, 0};
        f.finishblock = true;
        loopoutput out;
        out.o.dst = fd;
        fakeend r = runfake(&f, shape(workers, 4, workers == 1 ? 1 : 4), &out.o);
        EXPECT_NE(r.end.writeerr, 0);
        EXPECT_EQ(f.finishes, 0) << workers << " workers: finished after a refused write";
        EXPECT_EQ(out.con.bytes(), "");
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
            SCOPED_TRACE(std::string(dst.what) + ", " + std::to_string(workers) + " workers");
            fakerun f{100000, 4, 0};
            loopoutput out;
            out.o.dst = dst.fd;
            fakeend r = runfake(&f, shape(workers, 4, workers == 1 ? 1 : 4), &out.o);
            EXPECT_NE(r.end.writeerr, 0);
            EXPECT_EQ(r.end.blocks, 0);
            EXPECT_EQ(out.con.bytes(), "");
            EXPECT_LT(f.next, 100000) << "the reader went on to the end";
        }
        closefile(dst.fd);
    }
}

} // namespace
