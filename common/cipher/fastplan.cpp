// The tables of a plan, built from the key line and the geometry: the
// rotations as the transposes read them, the gathers of the rounds that do not
// mix, and what the pattern mask becomes.
#include <cstring>

#include "cipher/fastplan.h"
#include "cipher/kernels.h"
#include "cipher/page.h"
#include "cipher/route.h"
#include "cipher/shuffle.h"
#include "platform/platform.h"

namespace {

// Fills in the rotation r of row a, whose length is n, in a table of where
// the transposes read rows from: column of tiles t reads from (r + tileside
// t) mod n, which step (tileside mod n) reaches from the one before.
void rotations(std::uint8_t (*table)[tilerows], int a, int r, int n, int step) {
    for (int t = 0; t < tilecols; t++) {
        table[t][a] = static_cast<std::uint8_t>(r);
        r += step;
        r -= r >= n ? n : 0;
    }
}

// A place of a cell during the rounds that do not mix: line a, position b
// (row b), numbered a * 128 + b, so that both come back out of the number
// without a division.
constexpr int placebits = 7;
constexpr int placemask = (1 << placebits) - 1;
static_assert(maxhigh <= 1 << placebits);
using placemap = std::uint16_t[maxwide << placebits];
static_assert(sizeof(placemap) / sizeof(std::uint16_t) <= UINT16_MAX + 1);

// One forward round without mixing followed back, for every place in use:
// where the byte that the round leaves at line a, position b stood before it.
// Row step back: line a of row b came from line a + shift; line step back:
// position b of that line came from b + rot.
void roundback(const cipherplan* plan, placemap before) {
    const int wide = plan->wide;
    const int high = plan->high;
    const std::uint8_t* rot = plan->rot[0];
    const std::uint8_t* shift = plan->shift[0];
    for (int a = 0; a < wide; a++) {
        for (int b = 0; b < high; b++) {
            int from = a + shift[b];
            from -= from >= wide ? wide : 0;
            int at = b + rot[from];
            at -= at >= high ? high : 0;
            before[a << placebits | b] = static_cast<std::uint16_t>(from << placebits | at);
        }
    }
}

// out = first, then then: out[x] = then[first[x]] for every place x in use.
void compose(const cipherplan* plan, placemap out, const placemap first, const placemap then) {
    for (int a = 0; a < plan->wide; a++) {
        for (int b = 0; b < plan->high; b++) {
            out[a << placebits | b] = then[first[a << placebits | b]];
        }
    }
}

// The gathers of the rounds that do not mix, from the trajectory of each
// cell: the byte that the forward rounds leave at line i, position j is
// followed back through rounds 19 to 10 and the row step of round 9, to where
// it stood in the row-major work matrix after the last mix. The ten rounds
// are the map of one round composed with itself: twice, four times, five
// times, and that map taken twice for each cell, a few independent lookups
// instead of a chain of twenty steps per cell. The reverse rounds up to that
// point are the inverse of those steps, so the same trajectory, read the
// other way, gives their tables.
void trajectories(cipherplan* plan) {
    const int wide = plan->wide;
    const int high = plan->high;
    const std::uint8_t* shift = plan->shift[0];
    placemap once;
    placemap twice; // then five times
    placemap four;
    roundback(plan, once);
    compose(plan, twice, once, once);
    compose(plan, four, twice, twice);
    compose(plan, twice, four, once);
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            const int place = twice[twice[i << placebits | j]];
            const int b = place & placemask;
            int a = (place >> placebits) + shift[b];
            a -= a >= wide ? wide : 0;
            const auto work = static_cast<std::uint16_t>(b * tilestride + a);
            plan->fwd[i * high + j] = work;
            plan->fwdrows[j * wide + i] = work;
            plan->back[b * wide + a] = static_cast<std::uint16_t>(i * maxhigh + j);
            plan->backrows[b * wide + a] = static_cast<std::uint16_t>(j * wide + i);
        }
    }
    // The places follow the key: as secret as the plan.
    const auto used = static_cast<std::size_t>(wide << placebits) * sizeof(std::uint16_t);
    wipe(once, used);
    wipe(twice, used);
    wipe(four, used);
}

// The reads of the rounds in one pass (cipherskew), where the plan's set has
// them and the page is large enough for them.
void skewreads(cipherplan* plan) {
    cipherskew* k = &plan->skew;
    const int wide = plan->wide;
    const int high = plan->high;
    k->on = kernelset(plan->set).round != nullptr && wide >= skewlines && high >= skewrows;
    if (!k->on) {
        return;
    }
    k->steps = skewstepsof(wide);
    const int lead = k->steps - wide;
    // The line that cell j of line 0 of the result comes from, before mod
    // wide: j + 1 + j div (wide - 1).
    const auto from = [wide](int j) { return j + 1 + j / (wide - 1); };
    for (int g = 0; g < skewgroups; g++) {
        k->wrap[g] = 0;
        for (int q = 0; q < 4; q++) {
            const int j0 = 64 * g + tileside * q;
            for (int c = 1; c < tileside; c++) {
                if (from(j0 + c) - from(j0) > c) {
                    k->wrap[g] |= std::uint64_t{1} << (tileside * q + c);
                }
            }
            const int base = from(j0) % wide;
            const int t = j0 / tileside;
            for (int n = 0; n < k->steps; n++) {
                // forward: line m of the result at step n is steps - 1 - n;
                // back: n - lead.
                const int fl = (k->steps - 1 - n + base) % wide;
                const int bl = ((n - lead - base) % wide + wide) % wide;
                const bool cells = j0 < high;
                const auto at = [&](int l, const std::uint8_t(*table)[tilerows]) {
                    const int cell = !cells ? 0 : table != nullptr ? table[t][l] : j0;
                    return static_cast<std::uint16_t>(l * tilestride + cell);
                };
                k->pieces[static_cast<int>(skewread::forward)][g][n][q] = at(fl, plan->rot);
                k->pieces[static_cast<int>(skewread::back)][g][n][q] = at(bl, plan->unrot);
            }
        }
    }
}

} // namespace

void makeplan(cipherplan* plan, cipherwork* work, const std::uint8_t* code, std::int16_t wide,
              std::int16_t high) {
    std::memset(plan, 0, sizeof *plan);
    plan->wide = wide;
    plan->high = high;
    const int linestep = tileside % high;
    const int rowstep = tileside % wide;
    for (int i = 0; i < wide; i++) {
        const int r = code[i] % high;
        rotations(plan->rot, i, r, high, linestep);
        rotations(plan->unrot, i, r == 0 ? 0 : high - r, high, linestep);
    }
    for (int j = 0, r = 1; j < high; j++) {
        // r is (j mod (wide - 1)) + 1.
        rotations(plan->shift, j, r, wide, rowstep);
        rotations(plan->unshift, j, wide - r, wide, rowstep);
        r = r == wide - 1 ? 1 : r + 1;
    }
    trajectories(plan);
    plan->set = kernelinuse();
    skewreads(plan);
    makeroute(plan);
    makezero(plan, work);
}
