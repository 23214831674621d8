/*
 * Moves each slot from free through filled, working and done back to free, with the changes after
 * ringstart made under one mutex. Three running batch counters, taken modulo nslots, pick the slot
 * to fill, take and write, so file order holds even when workers finish out of order. ringstart
 * itself takes no lock, so it must end before other threads use the ring.
 */
#include "io/ring.h"

#include <thread>

#include "platform/platform.h"

namespace {

enum : int { slotfree, slotfilled, slotworking, slotdone };

} // namespace

int poolsize() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    int usable = usablecpus();
    // A count of 0 means unknown: 16 reported with 4 usable gives 4, and neither known gives 1.
    if (usable > 0 && (n <= 0 || usable < n)) {
        n = usable;
    }
    return n > 0 ? n : 1;
}

void bigreads(std::FILE* in) {
    // The stream goes on using this memory after the call, so it must be static.
    static char buf[std::size_t{1} << 18];
    std::setvbuf(in, buf, _IOFBF, sizeof buf);
}

int ringslots(int workers) {
    return 2 * workers + 2 < maxslots ? 2 * workers + 2 : maxslots;
}

void ringstart(ring* r, int nslots) {
    r->nslots = nslots;
    for (int s = 0; s < maxslots; s++) {
        r->state[s] = slotfree;
    }
    r->nextfill = 0;
    r->nexttake = 0;
    r->nextwrite = 0;
    r->total = -1;
    r->stopped = false;
}

int ringclaim(ring* r) {
    std::unique_lock<std::mutex> lock(r->m);
    // With 10 slots, batch 23 goes to slot 3. The slot stays marked free until ringfilled, so a
    // second claim before that would return it again.
    int slot = static_cast<int>(r->nextfill % r->nslots);
    r->forreader.wait(lock, [&] { return r->stopped || r->state[slot] == slotfree; });
    return r->stopped ? -1 : slot;
}

void ringfilled(ring* r, int slot, bool last) {
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->state[slot] = slotfilled;
        r->nextfill++;
        if (last) {
            // nextfill already counts this batch: when batch 4 is the last, total becomes 5.
            r->total = r->nextfill;
        }
    }
    if (last) {
        // Wakes all, because workers that get no batch must also see the total and leave.
        r->forworker.notify_all();
        r->forwriter.notify_all();
    } else {
        r->forworker.notify_one();
    }
}

int ringtake(ring* r) {
    std::unique_lock<std::mutex> lock(r->m);
    for (;;) {
        if (r->stopped || r->nexttake == r->total) {
            return -1;
        }
        int slot = static_cast<int>(r->nexttake % r->nslots);
        if (r->nexttake < r->nextfill && r->state[slot] == slotfilled) {
            r->state[slot] = slotworking;
            r->nexttake++;
            return slot;
        }
        r->forworker.wait(lock);
    }
}

void ringdone(ring* r, int slot) {
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->state[slot] = slotdone;
    }
    r->forwriter.notify_one();
}

int ringnext(ring* r) {
    std::unique_lock<std::mutex> lock(r->m);
    for (;;) {
        if (r->nextwrite == r->total) {
            return -1;
        }
        int slot = static_cast<int>(r->nextwrite % r->nslots);
        // If batch 5 is done before batch 4, the writer still waits for 4.
        if (r->nextwrite < r->nextfill && r->state[slot] == slotdone) {
            // The slot stays marked done until ringrelease, so the reader cannot refill it during
            // the write.
            r->nextwrite++;
            return slot;
        }
        r->forwriter.wait(lock);
    }
}

void ringrelease(ring* r, int slot) {
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->state[slot] = slotfree;
    }
    r->forreader.notify_one();
}

void ringstop(ring* r) {
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->stopped = true;
    }
    r->forreader.notify_all();
    r->forworker.notify_all();
    r->forwriter.notify_all();
}

void ringjoin(ring* r, std::vector<std::thread>* threads) {
    if (threads->empty()) {
        return;
    }
    // Stopping comes first, since a thread still waiting on the ring might never return to be
    // joined.
    ringstop(r);
    for (auto& t : *threads) {
        t.join();
    }
    threads->clear();
}
