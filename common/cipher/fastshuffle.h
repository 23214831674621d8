// The keyed rounds of shuffle and unshuffle, fast: the rotations are taken from
// a plan built once per run from the key line and the geometry, the line and
// row steps of the mixing rounds become byte-matrix transposes that apply the
// rotations as they read the rows, or with the kernels that have them rounds
// in one pass (cipherskew), and the rounds that do not mix become a single
// table gather, or for blocks with the kernels that have row permutes a route
// (cipherroute); the pattern mask of a block is XORed in as the encryption of
// the zero block. The results equal shuffle_rounds and unshuffle cell for
// cell, and cells outside the geometry are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/format.h"
#include "cipher/page.h"
#include "cipher/tiles.h"

// A route: the ten rounds without mixing and the row step before them, which
// together move each cell of the row-major matrix to its place in the block,
// split into three passes that each permute the cells within the rows of a
// matrix, with a transpose between two passes. fwd takes the row-major matrix
// (high rows of wide) to the block in row order: pass 0 within its rows, pass 1
// within the rows of its transpose (wide rows of high), pass 2 within the rows
// of the block. back undoes them, pass 2 first. Row r of pass s says, for each
// place of the result, the place of the row it comes from (routerow, tiles.h).
struct cipherroute {
    bool on; // built, and used by fastencrypt and fastdecrypt
    std::uint8_t fwd[3][maxlength][routerow];
    std::uint8_t back[3][maxlength][routerow];
};

// Pages with fewer rows than this keep the gather: for them three passes and
// two transposes cost more than it.
inline constexpr int routerows = 48;

// The reads of the mixing rounds in one pass (skewsteps, tiles.h): the
// pieces a pass reads, in the order of its steps, forward with the line
// step's rotations and back with the line step back's.
enum class skewread { forward, back };
struct cipherskew {
    bool on;   // built and used: the set has rounds in one pass, the page skewlines lines and
               // skewrows rows or more
    int steps; // the steps of a group's pass: wide + skewlead, rounded up to skewunroll
    // Per group, the cells (bit 16 q + k) that are taken one step further back.
    std::uint64_t wrap[skewgroups];
    // [read][g][n][q]: where the piece q of step n of group g starts in the
    // matrix the pass reads, line l at l * tilestride.
    std::uint16_t pieces[2][skewgroups][skewsteps][4];
};

// Everything the fast rounds need that depends only on the key line and the
// geometry. It is derived from the key, so it is secret: whoever holds one
// wipes it after its last use (the programs keep theirs in the pipeline's own
// memory, which the pipeline wipes).
struct cipherplan {
    int wide;
    int high;
    // The rotations of the steps, each as where the transposes read each row
    // from for each column of tiles: [t][a] is (rotation of row a + tileside t) mod
    // the row's length, so [0] holds the rotations themselves.
    std::uint8_t rot[tilecols][tilerows];     // line step, line i: code[i] mod high
    std::uint8_t unrot[tilecols][tilerows];   // its inverse: (high - rot) mod high
    std::uint8_t shift[tilecols][tilerows];   // row step, row j: (j mod (wide - 1)) + 1
    std::uint8_t unshift[tilecols][tilerows]; // its inverse: wide - shift
    std::uint16_t fwd[pagesize];      // forward: cell i*high+j of the page from this work offset
    std::uint16_t back[pagesize];     // reverse: work cell j*wide+i from this page offset
    std::uint16_t fwdrows[pagesize];  // forward: row-order result cell from this work offset
    std::uint16_t backrows[pagesize]; // reverse: work cell j*wide+i from this row-order cell
    int set;           // the set of kernels that built it (kernelinuse), which runs it
    cipherskew skew;   // the reads of the rounds in one pass, where that set has them
    cipherroute route; // the route, where that set has row permutes
    // The rounds and the pattern mask are linear in XOR: a block encrypts to
    // its cells put through the rounds alone, XORed with what the mask alone
    // becomes, the encryption of the block of zero bytes, which encrypt XORs
    // in on its last pass and decrypt on its first.
    std::uint8_t zero[pagesize];   // the encryption of the zero block, in row order
    std::uint8_t unzero[pagesize]; // the same where decrypt's first pass puts each cell of it
};
// The tables hold rotations (below maxlength) in bytes, and offsets into a
// work matrix or a page in 16 bits.
static_assert(maxlength <= UINT8_MAX + 1);
static_assert(worksize <= UINT16_MAX + 1 && pagesize <= UINT16_MAX + 1);

// The room of a work area for what the kernels cannot keep in registers:
// thirty-two registers of 64 bytes.
inline constexpr int spillsize = 32 * workline;

// The scratch matrices of one thread running the fast rounds: the line-major
// matrix (line i at i * tilestride) and the row-major one (row j at j *
// tilestride), and the room for the kernels' spills. Their padding is read but
// never reaches a result; initwork clears it once so that it is defined.
struct cipherwork {
    alignas(workline) std::uint8_t space[2 * worksize];
    alignas(workline) std::uint8_t spill[spillsize];
};

// The two matrices of a work area.
inline std::uint8_t* worklines(cipherwork* work) {
    return work->space;
}
inline std::uint8_t* workrows(cipherwork* work) {
    return work->space + worksize;
}
// Its room for spills.
inline std::uint8_t* workspill(cipherwork* work) {
    return work->spill;
}

// Builds plan->zero and plan->unzero, from a plan whose other tables are made,
// with the plan's own rounds run on the work area: the pattern mask of the
// geometry through the rounds, and the same where decrypt's first pass, the
// gather or the route's last pass undone, puts each cell (unzero[p] is
// zero[q] where that pass takes cell q of the block to its place p). makeplan
// calls it.
void makezero(cipherplan* plan, cipherwork* work);

// Clears a work area before its first use, so that the padding the transposes
// read is defined. After its last use it still holds cells of the pages it
// worked on, a secret like the plan, and is wiped as a plan is.
void initwork(cipherwork* work);

// The 20 forward rounds, as shuffle_rounds, on the cells in use of page.
void fastshuffle(const cipherplan* plan, cipherwork* work, line* page);

// A whole block without a page: the wide x high cells of in, in row order, go
// through the pattern mask and the 20 forward rounds into out, in row order, as
// putrows, unpat, shuffle_rounds and getrows would. in and out may be the same.
void fastencrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out);

// The inverse of fastencrypt, as putrows, unshuffle, unpat and getrows would.
void fastdecrypt(const cipherplan* plan, cipherwork* work, const std::uint8_t* in,
                 std::uint8_t* out);

// The fast rounds run their transposes with one of a few sets of kernels, one
// per register width: 512-bit (AVX-512 with the byte permutes of VBMI),
// 256-bit (AVX2) and 128-bit (SSE2) on x86-64, plain C++
// in a build with PAGECRYPT_PORTABLE. All give the same results. The sets that
// the processor running the process can run are found once, at first use, and
// numbered from 0, widest first; the process uses set 0, unless usekernel
// chooses another, which only tests and benchmarks that check or time each
// set need to do. A plan runs with the set that was in use when it was built.
//
// PAGECRYPT_KERNELS in the environment, the name of a set that the processor
// can run, makes that one set 0: the sets before it are left out, so that a
// whole run can be timed with a narrower set. Unset or empty, it changes
// nothing; any other value changes nothing either, and refusedkernels says it.

// The number of sets this processor can run, at least 1.
int kernelsetcount();

// The register width of set n: "avx512", "avx2", "sse2" or "portable"; null when n is not
// below kernelsetcount().
const char* kernelname(int n);

// The value of PAGECRYPT_KERNELS, as the environment held it when the sets were
// found, when it is not empty and names no set that this processor can run;
// else null.
const char* refusedkernels();

// Makes the whole process use set n from then on, also in threads running the
// fast rounds at the time (from their next call). Returns false, and changes
// nothing, when n is not below kernelsetcount().
bool usekernel(int n);
