#include "decblocks.h"

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "cipher/fastshuffle.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "container/number.h"
#include "io/blockout.h"
#include "io/files.h"
#include "io/messages.h"
#include "io/ring.h"

namespace {

// The number of genuine bytes of a record: its count, within 0 and the page.
std::size_t keepof(long blkcnt, int cells) {
    return static_cast<std::size_t>(blkcnt < 0 ? 0 : (blkcnt > cells ? cells : blkcnt));
}

// Hands the genuine bytes of a block and its progress message to o; ends the
// run with status 255 (after stopping the other threads through halt) when
// writing them has failed.
template <typename Halt>
void emit(blockout* o, const char* dstname, const std::uint8_t* rows, std::size_t keep,
          long long blkn, Halt halt) {
    char progress[48];
    int nprogress = std::snprintf(progress, sizeof progress, fmt_progress, blkn);
    if (!outblock(o, nullptr, 0, rows, keep, nullptr, 0, progress,
                  static_cast<std::size_t>(nprogress))) {
        halt();
        outfail(o, dstname);
    }
}

// Writes a line to con as puts would to standard output.
void putline(std::FILE* con, const char* msg) {
    std::fputs(msg, con);
    std::fputc('\n', con);
}

// What ends the records of a file, seen from where it stands.
enum class ending { none, regular, damaged, truncated, readerr };

// Reads the count field and the page of one record into rows; says what ended
// the data instead, if anything did.
ending getrecord(std::FILE* in, long* blkcnt, std::uint8_t* rows, int cells) {
    *blkcnt = 0;
    field f = getnum(in, blkcnt);
    if (std::ferror(in)) {
        return ending::readerr;
    }
    if (f == field::end) {
        return ending::regular;
    }
    if (f == field::bad) {
        return ending::damaged;
    }
    auto n = std::fread(rows, 1, static_cast<std::size_t>(cells), in);
    if (std::ferror(in)) {
        return ending::readerr;
    }
    if (n < static_cast<std::size_t>(cells)) {
        return ending::truncated;
    }
    return ending::none;
}

// Writes out what is held back, then reports what ended the data; returns the
// run's status, or ends the run on a read or write error.
template <typename Halt>
int finish(ending e, blockout* o, std::FILE* in, std::FILE* con, const char* srcname,
           const char* dstname, Halt halt) {
    int err = errno;
    outclose(o, dstname, halt);
    errno = err;
    if (e == ending::readerr) {
        checkread(in, srcname);
    }
    if (e == ending::damaged) {
        putline(con, msg_badcount);
        return 1;
    }
    if (e == ending::truncated) {
        putline(con, msg_truncated);
        return 1;
    }
    return 0;
}

// The loop without threads: one record at a time, read, restored and written.
int plainblocks(std::FILE* in, blockout* o, std::FILE* con, const char* srcname,
                const char* dstname, const std::uint8_t* code, std::int16_t wide,
                std::int16_t high) {
    const int cells = wide * high;
    auto plan = std::make_unique<cipherplan>();
    makeplan(plan.get(), code, wide, high);
    auto work = std::make_unique<cipherwork>();
    initwork(work.get());
    auto rows = std::make_unique<std::uint8_t[]>(pagesize);
    auto done = [&] {
        wipeplan(plan.get());
        initwork(work.get());
    };
    for (long long blkn = 1;; blkn++) {
        long blkcnt = 0;
        ending e = getrecord(in, &blkcnt, rows.get(), cells);
        if (e != ending::none) {
            done();
            return finish(e, o, in, con, srcname, dstname, done);
        }
        fastdecrypt(plan.get(), work.get(), rows.get(), rows.get());
        emit(o, dstname, rows.get(), keepof(blkcnt, cells), blkn, done);
    }
}

// One batch: up to a batch of complete records, then perhaps what ends the data.
struct batch {
    int nfull;  // complete records in the batch
    ending end; // what ended the data behind them, or none
    int err;    // the system's error of a read failure
    long counts[maxbatch];
    std::uint8_t* rows; // batchblocks pages in row order: read, then restored in place
};

// Everything the threads of one run share.
struct pipeline {
    ring rg;
    std::vector<batch> slots;
    std::unique_ptr<std::uint8_t[]> rowspace;
    std::unique_ptr<cipherplan> plan;
    std::FILE* in;
    int wide;
    int high;
    int cells;
    int batchblocks;
};

// The reading thread: fills batches in file order until the data end.
void reader(pipeline* p) {
    for (;;) {
        int s = ringclaim(&p->rg);
        if (s < 0) {
            return;
        }
        batch& b = p->slots[static_cast<std::size_t>(s)];
        b.nfull = 0;
        b.end = ending::none;
        while (b.nfull < p->batchblocks) {
            std::uint8_t* rows = b.rows + static_cast<std::ptrdiff_t>(b.nfull) * pagesize;
            b.end = getrecord(p->in, &b.counts[b.nfull], rows, p->cells);
            if (b.end != ending::none) {
                b.err = errno;
                break;
            }
            b.nfull++;
        }
        bool last = b.end != ending::none;
        ringfilled(&p->rg, s, last);
        if (last) {
            return;
        }
    }
}

// A transforming thread: unshuffles and unmasks the records of the batches it takes.
void worker(pipeline* p, cipherwork* work) {
    for (;;) {
        int s = ringtake(&p->rg);
        if (s < 0) {
            return;
        }
        batch& b = p->slots[static_cast<std::size_t>(s)];
        for (int k = 0; k < b.nfull; k++) {
            std::uint8_t* rows = b.rows + static_cast<std::ptrdiff_t>(k) * pagesize;
            fastdecrypt(p->plan.get(), work, rows, rows);
        }
        ringdone(&p->rg, s);
    }
}

int pipelineblocks(std::FILE* in, blockout* o, std::FILE* con, const char* srcname,
                   const char* dstname, const std::uint8_t* code, std::int16_t wide,
                   std::int16_t high, int workers) {
    const int cells = wide * high;
    const int nslots = ringslots(workers);
    pipeline p;
    ringstart(&p.rg, nslots);
    p.in = in;
    p.wide = wide;
    p.high = high;
    p.cells = cells;
    p.plan = std::make_unique<cipherplan>();
    makeplan(p.plan.get(), code, wide, high);
    p.batchblocks = batchfor(workers);
    std::size_t perslot = static_cast<std::size_t>(p.batchblocks) * pagesize;
    p.rowspace = std::make_unique<std::uint8_t[]>(perslot * static_cast<std::size_t>(nslots));
    p.slots.resize(static_cast<std::size_t>(nslots));
    for (int s = 0; s < nslots; s++) {
        p.slots[static_cast<std::size_t>(s)].rows = p.rowspace.get() + perslot * s;
    }
    auto works = std::make_unique<cipherwork[]>(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; w++) {
        initwork(&works[static_cast<std::size_t>(w)]);
    }

    std::vector<std::thread> threads;
    threads.emplace_back(reader, &p);
    for (int w = 0; w < workers; w++) {
        threads.emplace_back(worker, &p, &works[static_cast<std::size_t>(w)]);
    }
    auto halt = [&] {
        ringjoin(&p.rg, &threads);
        wipeplan(p.plan.get());
        for (int w = 0; w < workers; w++) {
            initwork(&works[static_cast<std::size_t>(w)]);
        }
    };

    // The writer: every block in file order, then what ended the data.
    long long blkn = 1;
    ending end = ending::regular;
    int err = 0;
    for (;;) {
        int s = ringnext(&p.rg);
        if (s < 0) {
            break;
        }
        const batch& b = p.slots[static_cast<std::size_t>(s)];
        for (int k = 0; k < b.nfull; k++) {
            const std::uint8_t* rows = b.rows + static_cast<std::ptrdiff_t>(k) * pagesize;
            emit(o, dstname, rows, keepof(b.counts[k], cells), blkn++, halt);
        }
        if (b.end != ending::none) {
            end = b.end;
            err = b.err;
        }
        ringrelease(&p.rg, s);
    }
    halt();
    errno = err;
    return finish(end, o, in, con, srcname, dstname, halt);
}

} // namespace

int decryptblocks(std::FILE* in, std::FILE* out, std::FILE* con, const char* srcname,
                  const char* dstname, const std::uint8_t* code, std::int16_t wide,
                  std::int16_t high, int workers) {
    blockout o;
    outstart(&o, out, con);
    if (workers < 2) {
        return plainblocks(in, &o, con, srcname, dstname, code, wide, high);
    }
    return pipelineblocks(in, &o, con, srcname, dstname, code, wide, high, workers);
}
