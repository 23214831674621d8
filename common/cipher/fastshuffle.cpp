// The drivers of the fast rounds: the work matrices filled from a page or a
// block, the ten mixing rounds as transposes with the kernels of the plan's
// set (kernels.h), all but the last in one pass each where the plan's skew is
// on, the ten rounds without mixing as one gather or, for a block of a routed
// plan, the three passes of its route, and the result put back, with the
// encryption of the zero block XORed in on encrypt's last pass and on
// decrypt's first.
#include "cipher/fastshuffle.h"

#include <cstring>

#include "cipher/kernels.h"
#include "cipher/shuffle.h"
#include "platform/platform.h"

namespace {

// out[p] = from[at[p]] for p below n, XORed with with[p] where with is not
// null: eight cells are gathered into one word and stored at once, which
// keeps the store queue short.
void gather(std::uint8_t* out, const std::uint8_t* from, const std::uint16_t* at, int n,
            const std::uint8_t* with) {
    int p = 0;
    for (; p + 8 <= n; p += 8) {
        std::uint64_t w = 0;
        for (int q = 0; q < 8; q++) {
            w |= static_cast<std::uint64_t>(from[at[p + q]]) << (8 * q);
        }
        if (with != nullptr) {
            std::uint64_t x = 0;
            std::memcpy(&x, with + p, sizeof x);
            w ^= x;
        }
        std::memcpy(out + p, &w, sizeof w);
    }
    for (; p < n; p++) {
        out[p] = static_cast<std::uint8_t>(from[at[p]] ^ (with != nullptr ? with[p] : 0));
    }
}

// The wide x high block at in, in row order, turned into the line-major
// matrix: in one pass where the set can, else copied into the row-major one
// and transposed from there.
void blockin(const roundshowkernels& k, const cipherplan* plan, cipherwork* work,
             const std::uint8_t* in) {
    const int wide = plan->wide;
    const int high = plan->high;
    if (k.fromblock != nullptr) {
        k.fromblock(in, high, wide, worklines(work), workspill(work));
        return;
    }
    std::uint8_t* rows = workrows(work);
    for (int j = 0; j < high; j++) {
        std::memcpy(rows + j * tilestride, in + static_cast<std::ptrdiff_t>(j) * wide,
                    static_cast<std::size_t>(wide));
    }
    k.transpose(rows, nullptr, high, wide, worklines(work), mixing::none, workspill(work));
}

// The line-major matrix at lines, each line read rotated as unrot says,
// turned into the block at out in row order: in one pass where the set can,
// else transposed into the other matrix, rest, and copied from there.
void blockout(const roundshowkernels& k, const cipherplan* plan, cipherwork* work,
              const std::uint8_t* lines, std::uint8_t* rest, std::uint8_t* out) {
    const int wide = plan->wide;
    const int high = plan->high;
    if (k.toblock != nullptr) {
        k.toblock(lines, plan->unrot, wide, high, out, workspill(work));
        return;
    }
    k.transpose(lines, plan->unrot, wide, high, rest, mixing::none, workspill(work));
    for (int j = 0; j < high; j++) {
        std::memcpy(out + static_cast<std::ptrdiff_t>(j) * wide, rest + j * tilestride,
                    static_cast<std::size_t>(wide));
    }
}

// The two matrices of a work area as the rounds pass the cells between them:
// at, the one that holds them, and other.
struct matrices {
    std::uint8_t* at;
    std::uint8_t* other;
    void swap() {
        std::uint8_t* m = at;
        at = other;
        other = m;
    }
};

// A mixing round in one pass, as the plan's skew reads the lines in m.at
// (read says how), into the other matrix, which m then holds.
void skewround(const roundshowkernels& k, const cipherplan* plan, skewread read, matrices& m) {
    const cipherskew& w = plan->skew;
    k.round(m.at, w.pieces[static_cast<int>(read)], w.wrap, w.steps, plan->wide, plan->high,
            read != skewread::forward, m.other);
    m.swap();
}

// The mixing rounds forward up to the last one's line step, from the
// line-major matrix in m.at (each line with its first cells again): each
// round in one pass where the plan's skew is on, else as two transposes; then
// the last round's line step and mix into the row-major matrix, which m then
// holds (its row step is the route's, or the gather's).
void forwardmixing(const roundshowkernels& k, const cipherplan* plan, cipherwork* work,
                   matrices& m) {
    const int wide = plan->wide;
    const int high = plan->high;
    for (int r = 0; r < mixrounds - 1; r++) {
        if (plan->skew.on) {
            skewround(k, plan, skewread::forward, m);
        } else {
            k.transpose(m.at, plan->rot, wide, high, m.other, mixing::mixdst, workspill(work));
            k.transpose(m.other, plan->shift, high, wide, m.at, mixing::none, workspill(work));
        }
    }
    k.transpose(m.at, plan->rot, wide, high, m.other, mixing::mixdst, workspill(work));
    m.swap();
}

// The mixing rounds in reverse, from the row-major matrix in m.at before the
// first mix (the route, or the gather, has taken the row step back of the
// first one): its mix and line step back into the line-major matrix, then
// the others, each in one pass where the plan's skew is on, else as two
// transposes. Each line step back is left to the read that follows: m then
// holds the line-major matrix, line i still to be read rotated left by
// unrot[i].
void reversemixing(const roundshowkernels& k, const cipherplan* plan, cipherwork* work,
                   matrices& m) {
    const int wide = plan->wide;
    const int high = plan->high;
    k.transpose(m.at, nullptr, high, wide, m.other, mixing::mixsrc, workspill(work));
    m.swap();
    for (int r = rounds - mixrounds + 1; r < rounds; r++) {
        if (plan->skew.on) {
            skewround(k, plan, skewread::back, m);
        } else {
            k.transpose(m.at, plan->unrot, wide, high, m.other, mixing::none, workspill(work));
            k.transpose(m.other, plan->unshift, high, wide, m.at, mixing::mixsrc, workspill(work));
        }
    }
}

// The forward rounds on a whole block, XORed on the last pass with the wide x
// high bytes at with, in row order, where with is not null.
void blockforward(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                  const std::uint8_t* with, std::uint8_t* out) {
    const roundshowkernels& k = kernelset(plan->set);
    const int wide = plan->wide;
    const int high = plan->high;
    matrices m{worklines(work), workrows(work)};
    blockin(k, plan, work, in);
    forwardmixing(k, plan, work, m);
    if (plan->route.on) {
        // The three passes of the route, each into the other matrix, with the
        // transposes between them back into the row-major one.
        const cipherroute& r = plan->route;
        k.permuterows(m.at, tilestride, wide, r.fwd[0][0], high, wide, nullptr, m.other,
                      tilestride);
        k.transpose(m.other, nullptr, high, wide, m.at, mixing::none, workspill(work));
        k.permuterows(m.at, tilestride, high, r.fwd[1][0], wide, high, nullptr, m.other,
                      tilestride);
        k.transpose(m.other, nullptr, wide, high, m.at, mixing::none, workspill(work));
        k.permuterows(m.at, tilestride, wide, r.fwd[2][0], high, wide, with, out, wide);
    } else {
        gather(out, m.at, plan->fwdrows, wide * high, with);
    }
}

} // namespace

void initwork(cipherwork* work) {
    wipe(work, sizeof *work);
}

void fastshuffle(const cipherplan* plan, cipherwork* work, line* page) {
    const roundshowkernels& k = kernelset(plan->set);
    const int wide = plan->wide;
    const int high = plan->high;
    matrices m{worklines(work), workrows(work)};
    const auto again = static_cast<std::size_t>(high < wrapcells ? high : wrapcells);
    for (int i = 0; i < wide; i++) {
        std::memcpy(m.at + i * tilestride, page[i], static_cast<std::size_t>(high));
        std::memcpy(m.at + i * tilestride + high, page[i], again);
    }
    forwardmixing(k, plan, work, m);
    const std::uint16_t* from = plan->fwd;
    for (int i = 0; i < wide; i++) {
        gather(page[i], m.at, from, high, nullptr);
        from += high;
    }
    clearregisters();
}

void fastencrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    blockforward(plan, work, in, plan->zero, out);
    clearregisters();
}

void fastdecrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    const roundshowkernels& k = kernelset(plan->set);
    const int wide = plan->wide;
    const int high = plan->high;
    matrices m{workrows(work), worklines(work)};
    // The encryption of the zero block XORed in on the first pass, where it
    // puts each cell of the block.
    if (plan->route.on) {
        // The route's passes undone, the last first, ending in the row-major
        // matrix.
        const cipherroute& r = plan->route;
        k.permuterows(in, wide, wide, r.back[2][0], high, wide, plan->unzero, m.at, tilestride);
        k.transpose(m.at, nullptr, high, wide, m.other, mixing::none, workspill(work));
        k.permuterows(m.other, tilestride, high, r.back[1][0], wide, high, nullptr, m.at,
                      tilestride);
        k.transpose(m.at, nullptr, wide, high, m.other, mixing::none, workspill(work));
        k.permuterows(m.other, tilestride, wide, r.back[0][0], high, wide, nullptr, m.at,
                      tilestride);
    } else {
        const std::uint16_t* from = plan->backrows;
        for (int j = 0; j < high; j++) {
            gather(m.at + j * tilestride, in, from, wide, plan->unzero + (from - plan->backrows));
            from += wide;
        }
    }
    reversemixing(k, plan, work, m);
    // Lines, read rotated as they still must be, back into rows.
    blockout(k, plan, work, m.at, m.other, out);
    clearregisters();
}

void makezero(cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    // The mask of the geometry, as a block in row order, in unzero until its
    // encryption is in zero.
    patcells(wide, high,
             [plan, wide](int i, int j, std::uint8_t m) { plan->unzero[j * wide + i] = m; });
    blockforward(plan, work, plan->unzero, nullptr, plan->zero);
    if (plan->route.on) {
        const std::uint8_t* idx = plan->route.back[2][0];
        for (int j = 0; j < high; j++) {
            for (int p = 0; p < wide; p++) {
                plan->unzero[j * wide + p] = plan->zero[j * wide + idx[j * routerow + p]];
            }
        }
    } else {
        gather(plan->unzero, plan->zero, plan->backrows, wide * high, nullptr);
    }
    clearregisters(); // the zero block's encryption is the key's too
}
