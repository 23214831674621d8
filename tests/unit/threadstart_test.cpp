// The block pipeline when the state of a thread it starts cannot be allocated:
// std::thread throws std::bad_alloc, and the run goes on with the workers it
// has, down to the calling thread alone. This program replaces operator new
// with one that fails at a chosen call of the calling thread.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blocks/pipeline.h"
#include "testutil.h"

namespace {

// The call of operator new in this thread, counted from the one after it is
// armed, that fails: 0 for none. It fails once and is disarmed.
thread_local int failat = 0;

} // namespace

// Memory from malloc; std::bad_alloc at the call asked for. These
// replacements are never inlined, where the compiler would take the malloc of
// one and the free of another for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (failat > 0 && --failat == 0) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// The same, or null in place of std::bad_alloc.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Gives back what operator new took.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

constexpr long long nblocks = 400;
constexpr int batchblocks = 2;
constexpr std::size_t blocksize = 8;

// The bytes of block n.
std::string blockbytes(long long n) {
    std::string s = std::to_string(n);
    s.resize(blocksize, '.');
    return s;
}

// Steps whose read arms the failure just before the pipeline starts its
// workers (after the first batch), and whose transform notes the threads
// that take part.
struct startrun {
    int failnew = 0; // the call of operator new after the first read that fails
    long long next = 1;
    std::mutex m;
    std::set<std::thread::id> threads;
};

bool readstep(void* ctx, batch* b, loopend* end) {
    auto* r = static_cast<startrun*>(ctx);
    for (; b->nblocks < batchblocks && r->next <= nblocks; b->nblocks++, r->next++) {
        const std::string s = blockbytes(r->next);
        const std::size_t at = static_cast<std::size_t>(b->nblocks) * blocksize;
        std::memcpy(b->in + at, s.data(), blocksize);
        b->blocks[b->nblocks] = blockin{at, blocksize};
    }
    end->data = dataend::regular;
    if (b->first == 1) {
        failat = r->failnew;
    }
    return r->next > nblocks;
}

void transformstep(void* ctx, int worker, batch* b, int k) {
    (void)worker;
    auto* r = static_cast<startrun*>(ctx);
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->threads.insert(std::this_thread::get_id());
    }
    std::memcpy(b->dst + dststart(b, k), b->in + b->blocks[k].at, blocksize);
    b->dstend[k] = dststart(b, k) + blocksize;
    b->conend[k] = constart(b, k);
}

// Guards against a std::bad_alloc from the start of a thread that ends the
// run (an exception nothing catches aborts it), or that loses or repeats
// blocks: with 4 workers, the state of the first, second or third thread
// started cannot be had, and the run has 1, 2 or 3 threads.
TEST(ThreadStart, AThreadWithoutMemoryLeavesTheWorkToThoseStarted) {
    std::string want;
    for (long long n = 1; n <= nblocks; n++) {
        want += blockbytes(n);
    }
    for (int failnew = 1; failnew <= 3; failnew++) {
        SCOPED_TRACE("the state of thread " + std::to_string(failnew) + " cannot be allocated");
        pipeshape s{};
        s.workers = 4;
        s.batchblocks = batchblocks;
        s.nslots = 6;
        s.incap = blocksize * batchblocks;
        s.dstcap = blocksize * batchblocks;
        s.concap = 0;
        pipeline* p = pipenew(&s);
        ASSERT_NE(p, nullptr);
        startrun r;
        r.failnew = failnew;
        pipesteps steps{&r, nullptr, readstep, transformstep, nullptr};
        loopoutput out;
        const loopend e = piperun(p, &steps, &out.o);
        pipefree(p);
        EXPECT_EQ(failat, 0) << "the pipeline allocated fewer times than it starts threads";
        failat = 0;
        EXPECT_EQ(e.writeerr, 0);
        EXPECT_EQ(e.blocks, nblocks);
        EXPECT_TRUE(out.dst.bytes() == want) << "blocks lost, repeated or out of order";
        EXPECT_LE(r.threads.size(), static_cast<std::size_t>(failnew))
            << "more threads took part than were started";
    }
}

} // namespace
