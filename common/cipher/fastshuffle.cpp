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

// out[p] = from[at[p]] for p below n: eight cells are gathered into one word
// and stored at once, which keeps the store queue short.
void gather(std::uint8_t* out, const std::uint8_t* from, const std::uint16_t* at, int n) {
    int p = 0;
    for (; p + 8 <= n; p += 8) {
        std::uint64_t w = 0;
        for (int q = 0; q < 8; q++) {
            w |= static_cast<std::uint64_t>(from[at[p + q]]) << (8 * q);
        }
        std::memcpy(out + p, &w, sizeof w);
    }
    for (; p < n; p++) {
        out[p] = from[at[p]];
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
        k.transpose(lines, plan->rot, wide, high, rows, mixing::mixdst);
        if (r < mixrounds - 1) {
            k.transpose(rows, plan->shift, high, wide, lines, mixing::none);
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
        k.transpose(rows, unshift, high, wide, lines, mixing::mixsrc);
        if (r < rounds - 1) {
            k.transpose(lines, plan->unrot, wide, high, rows, mixing::none);
        }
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
        gather(page[i], rows, from, high);
        from += high;
    }
}

void fastencrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    const roundshowkernels& k = kernelset(plan->set);
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    // Masked rows turned into lines, in one pass where the set can, else
    // through the row-major matrix.
    if (k.masktranspose != nullptr) {
        k.masktranspose(in, plan->mask, high, wide, lines);
    } else {
        k.xorrows(rows, tilestride, in, wide, plan->mask, wide, high);
        k.transpose(rows, nullptr, high, wide, lines, mixing::none);
    }
    forwardmixing(k, plan, work);
    if (plan->route.on) {
        // The three passes of the route, each into the other matrix, with the
        // transposes between them back into the row-major one.
        const cipherroute& r = plan->route;
        k.permuterows(rows, tilestride, wide, r.fwd[0][0], high, wide, lines, tilestride);
        k.transpose(lines, nullptr, high, wide, rows, mixing::none);
        k.permuterows(rows, tilestride, high, r.fwd[1][0], wide, high, lines, tilestride);
        k.transpose(lines, nullptr, wide, high, rows, mixing::none);
        k.permuterows(rows, tilestride, wide, r.fwd[2][0], high, wide, out, wide);
    } else {
        gather(out, rows, plan->fwdrows, wide * high);
    }
}

void fastdecrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out) {
    const roundshowkernels& k = kernelset(plan->set);
    const int wide = plan->wide;
    const int high = plan->high;
    std::uint8_t* lines = worklines(work);
    std::uint8_t* rows = workrows(work);
    if (plan->route.on) {
        // The route's passes undone, the last first, ending in the row-major
        // matrix.
        const cipherroute& r = plan->route;
        k.permuterows(in, wide, wide, r.back[2][0], high, wide, rows, tilestride);
        k.transpose(rows, nullptr, high, wide, lines, mixing::none);
        k.permuterows(lines, tilestride, high, r.back[1][0], wide, high, rows, tilestride);
        k.transpose(rows, nullptr, wide, high, lines, mixing::none);
        k.permuterows(lines, tilestride, wide, r.back[0][0], high, wide, rows, tilestride);
    } else {
        const std::uint16_t* from = plan->backrows;
        for (int j = 0; j < high; j++) {
            gather(rows + j * tilestride, in, from, wide);
            from += wide;
        }
    }
    reversemixing(k, plan, work);
    // Lines, read rotated as they still must be, back into rows, unmasked on
    // the way out: in one pass where the set can, else through the row-major
    // matrix.
    if (k.unmasktranspose != nullptr) {
        k.unmasktranspose(lines, plan->unrot, wide, high, plan->mask, out);
    } else {
        k.transpose(lines, plan->unrot, wide, high, rows, mixing::none);
        k.xorrows(out, wide, rows, tilestride, plan->mask, wide, high);
    }
}
