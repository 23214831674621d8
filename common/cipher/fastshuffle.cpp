// The drivers of the fast rounds: the work matrices filled from a page or a
// block, the ten mixing rounds as transposes with the kernels of the plan's
// set (kernels.h), the ten rounds without mixing as one gather or, for a block
// of a routed plan, the three passes of its route, and the result put back.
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

// The line-major matrix, each line read rotated as unrot says, turned into
// the block at out in row order: in one pass where the set can, else
// transposed into the row-major matrix and copied from there.
void blockout(const roundshowkernels& k, const cipherplan* plan, cipherwork* work,
              std::uint8_t* out) {
    const int wide = plan->wide;
    const int high = plan->high;
    if (k.toblock != nullptr) {
        k.toblock(worklines(work), plan->unrot, wide, high, out, workspill(work));
        return;
    }
    std::uint8_t* rows = workrows(work);
    k.transpose(worklines(work), plan->unrot, wide, high, rows, mixing::none, workspill(work));
    for (int j = 0; j < high; j++) {
        std::memcpy(out + static_cast<std::ptrdiff_t>(j) * wide, rows + j * tilestride,
                    static_cast<std::size_t>(wide));
    }
}

// The ten mixing rounds forward, from the line-major matrix (each line with
// its first cells again) to the row-major matrix after the last mix.
void forwardmixing(const roundshowkernels& k, const cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int r = 0; r < mixrounds; r++) {
        k.transpose(lines, plan->rot, wide, high, rows, mixing::mixdst, workspill(work));
        if (r < mixrounds - 1) {
            k.transpose(rows, plan->shift, high, wide, lines, mixing::none, workspill(work));
        }
    }
}

// The ten mixing rounds in reverse, from the row-major matrix before the first
// mix to the line-major matrix, with line i still to be read rotated left by
// unrot[i]: each rotation of the reverse steps is left to the read that follows.
void reversemixing(const roundshowkernels& k, const cipherplan* plan, cipherwork* work) {
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    for (int r = rounds - mixrounds; r < rounds; r++) {
        rowstarts unshift = r == rounds - mixrounds ? nullptr : plan->unshift;
        k.transpose(rows, unshift, high, wide, lines, mixing::mixsrc, workspill(work));
        if (r < rounds - 1) {
            k.transpose(lines, plan->unrot, wide, high, rows, mixing::none, workspill(work));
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
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    blockin(k, plan, work, in);
    forwardmixing(k, plan, work);
    if (plan->route.on) {
        // The three passes of the route, each into the other matrix, with the
        // transposes between them back into the row-major one.
        const cipherroute& r = plan->route;
        k.permuterows(rows, tilestride, wide, r.fwd[0][0], high, wide, nullptr, lines, tilestride);
        k.transpose(lines, nullptr, high, wide, rows, mixing::none, workspill(work));
        k.permuterows(rows, tilestride, high, r.fwd[1][0], wide, high, nullptr, lines, tilestride);
        k.transpose(lines, nullptr, wide, high, rows, mixing::none, workspill(work));
        k.permuterows(rows, tilestride, wide, r.fwd[2][0], high, wide, with, out, wide);
    } else {
        gather(out, rows, plan->fwdrows, wide * high, with);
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
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    const auto again = static_cast<std::size_t>(high < wrapcells ? high : wrapcells);
    for (int i = 0; i < wide; i++) {
        std::memcpy(lines + i * tilestride, page[i], static_cast<std::size_t>(high));
        std::memcpy(lines + i * tilestride + high, page[i], again);
    }
    forwardmixing(k, plan, work);
    const std::uint16_t* from = plan->fwd;
    for (int i = 0; i < wide; i++) {
        gather(page[i], rows, from, high, nullptr);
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
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    // The encryption of the zero block XORed in on the first pass, where it
    // puts each cell of the block.
    if (plan->route.on) {
        // The route's passes undone, the last first, ending in the row-major
        // matrix.
        const cipherroute& r = plan->route;
        k.permuterows(in, wide, wide, r.back[2][0], high, wide, plan->unzero, rows, tilestride);
        k.transpose(rows, nullptr, high, wide, lines, mixing::none, workspill(work));
        k.permuterows(lines, tilestride, high, r.back[1][0], wide, high, nullptr, rows, tilestride);
        k.transpose(rows, nullptr, wide, high, lines, mixing::none, workspill(work));
        k.permuterows(lines, tilestride, wide, r.back[0][0], high, wide, nullptr, rows, tilestride);
    } else {
        const std::uint16_t* from = plan->backrows;
        for (int j = 0; j < high; j++) {
            gather(rows + j * tilestride, in, from, wide, plan->unzero + (from - plan->backrows));
            from += wide;
        }
    }
    reversemixing(k, plan, work);
    // Lines, read rotated as they still must be, back into rows.
    blockout(k, plan, work, out);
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
        for (int p = 0; p < wide * high; p++) {
            plan->unzero[p] = plan->zero[plan->backrows[p]];
        }
    }
}
