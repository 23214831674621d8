// Every set of kernels this processor can run, on the block forms of the fast
// rounds and the display: the geometries where the tiles, the 64-cell
// registers and the routed plans change shape, with blocks and work areas
// that end at memory that cannot be touched, each kernel with the matrices it
// reads and writes at such memory, the files of one set read back by every
// other, and the fixed vectors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "cipher/display.h"
#include "cipher/fastplan.h"
#include "cipher/fastshuffle.h"
#include "cipher/kernels.h"
#include "cipher/page.h"
#include "key/keyline.h"
#include "model.h"
#include "testutil.h"

namespace {

using i16 = std::int16_t;

cipherplan plan;
cipherwork work;

// Room for bytes bytes (the largest block unless said otherwise) between two
// pages that cannot be read or written: what is placed at its start has a
// guard page right before its first byte, what is placed at its end a guard
// page right after its last.
class guarded {
  public:
    explicit guarded(std::size_t bytes = pagesize) {
#if defined(_WIN32)
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        pg = si.dwPageSize;
#else
        pg = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
        room = (bytes + pg - 1) / pg * pg;
        total = room + 2 * pg;
#if defined(_WIN32)
        base = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        ok = base != nullptr && VirtualProtect(base, pg, PAGE_NOACCESS, &old) != 0 &&
             VirtualProtect(base + pg + room, pg, PAGE_NOACCESS, &old) != 0;
#else
        void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
        ok = base != nullptr && mprotect(base, pg, PROT_NONE) == 0 &&
             mprotect(base + pg + room, pg, PROT_NONE) == 0;
#endif
    }
    guarded(const guarded&) = delete;
    guarded& operator=(const guarded&) = delete;
    ~guarded() {
        if (base != nullptr) {
#if defined(_WIN32)
            VirtualFree(base, 0, MEM_RELEASE);
#else
            munmap(base, total);
#endif
        }
    }
    // A block of n bytes right after the first guard page.
    std::uint8_t* head() const {
        return base + pg;
    }
    // A block of n bytes that ends right before the second guard page.
    std::uint8_t* tail(std::size_t n) const {
        return base + pg + room - n;
    }
    bool ok = false;

  private:
    std::size_t pg = 0;
    std::size_t room = 0;
    std::size_t total = 0;
    std::uint8_t* base = nullptr;
};

// Where the block forms read and write: src and dst apart, both ending at a
// guard page or both starting after one, or one block in place that ends at
// a guard page.
enum class placing { tails, heads, inplace };

const char* placename(placing p) {
    return p == placing::tails ? "tails" : p == placing::heads ? "heads" : "in place";
}

// The key lines of the table: every line unrotated (multiples of high), every
// line rotated as far as it goes (high - 1 itself on even lines, on odd lines
// the largest byte that gives it), and random bytes.
enum class keying { unrotated, maximal, random };

void keyfor(keying k, int high, std::uint32_t seed, line code) {
    switch (k) {
    case keying::unrotated:
        for (int i = 0; i < maxwide; i++) {
            code[i] = static_cast<std::uint8_t>(high * (i % (256 / high)));
        }
        break;
    case keying::maximal:
        for (int i = 0; i < maxwide; i++) {
            code[i] = static_cast<std::uint8_t>(i % 2 == 0 ? high - 1 : 255 / high * high - 1);
        }
        break;
    case keying::random:
        randbytes(code, maxwide, seed);
        break;
    }
}

// The block as the model encrypts it: wide x high cells in row order through
// the mask and the 20 forward rounds.
std::string modelencrypt(const line code, const std::uint8_t* rows, int wide, int high) {
    line page[100];
    randbytes(&page[0][0], sizeof page, 99);
    putrows(page, wide, rows, wide * high);
    model_unpat(page, wide, high);
    model_shuffle(page, code, wide, high);
    return rowsof(page, wide, high);
}

// The blocks, and the work area whose two matrices the transposes read and
// write, placed against guard pages: the work area ends at one where the
// blocks end at theirs, and starts after one where they start after theirs,
// so that a read past the row-major matrix or before the line-major one
// fails at once.
TEST(KernelSets, BoundaryGeometriesAndKeysEqualTheModelWithBlocksAndWorkAtGuardPages) {
    guarded src;
    guarded dst;
    guarded workroom(sizeof(cipherwork));
    ASSERT_TRUE(src.ok && dst.ok && workroom.ok) << "no guard pages";
    cipherwork* worktail = new (workroom.tail(sizeof(cipherwork))) cipherwork;
    cipherwork* workhead = new (workroom.head()) cipherwork;
    // 32 and 33: the largest matrix transposed four tiles across and the
    // smallest transposed 64 rows down a column of tiles; 14, 15, 16 lines
    // and 31, 32 rows: the edges of the rounds in one pass (skewlines,
    // skewrows), whose row step wraps twice within a piece of 16 cells at 14
    // lines; 64 and 65 rows: one group of 64 cells or two.
    const int sides[] = {2, 14, 15, 16, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100};
    const keying keys[] = {keying::unrotated, keying::maximal, keying::random};
    const placing places[] = {placing::tails, placing::heads, placing::inplace};
    kernelsback restore;
    std::uint8_t rows[pagesize];
    line code;
    int skewed = 0;   // plans of the table whose mixing rounds ran in one pass
    int unskewed = 0; // plans of a set with such rounds whose did not
    for (int wide : sides) {
        for (int high : sides) {
            const int n = wide * high;
            for (keying key : keys) {
                const auto seed = static_cast<std::uint32_t>(wide * 101 + high);
                keyfor(key, high, seed, code);
                randbytes(rows, sizeof rows, seed + 1);
                const std::string want = modelencrypt(code, rows, wide, high);
                for (int k = 0; k < kernelsetcount(); k++) {
                    ASSERT_TRUE(usekernel(k));
                    makeplan(&plan, &work, code, static_cast<i16>(wide), static_cast<i16>(high));
                    if (kernelset(k).round != nullptr) {
                        (plan.skew.on ? skewed : unskewed)++;
                    }
                    for (placing place : places) {
                        SCOPED_TRACE(std::to_string(wide) + " x " + std::to_string(high) +
                                     ", key " + std::to_string(static_cast<int>(key)) + ", " +
                                     kernelname(k) + ", " + placename(place));
                        std::uint8_t* in = place == placing::heads ? src.head() : src.tail(n);
                        std::uint8_t* out = place == placing::heads   ? dst.head()
                                            : place == placing::tails ? dst.tail(n)
                                                                      : in;
                        cipherwork* w = place == placing::heads ? workhead : worktail;
                        initwork(w);
                        std::memcpy(in, rows, static_cast<std::size_t>(n));
                        fastencrypt(&plan, w, in, out);
                        ASSERT_EQ(hex(out, n), hex(want));
                        if (place != placing::inplace) {
                            ASSERT_EQ(hex(in, n), hex(rows, n)) << "src changed";
                            std::memcpy(in, want.data(), want.size());
                        }
                        fastdecrypt(&plan, w, in, out);
                        ASSERT_EQ(hex(out, n), hex(rows, n));
                    }
                }
            }
        }
    }
    // Where a set has mixing rounds in one pass, the table holds pages that
    // take them and pages too small for them.
    if (skewed + unskewed > 0) {
        EXPECT_GT(skewed, 0);
        EXPECT_GT(unskewed, 0);
    }
}

// A work matrix of the drivers (tilerows rows of tilestride cells), as a
// kernel reads or writes it: in ordinary memory, right before a guard page
// or right after one.
struct matrices {
    guarded room{static_cast<std::size_t>(worksize)};
    std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(worksize + workline);
    std::uint8_t* at(int place) {
        if (place == 0) {
            // The alignment of a work area's rows.
            const auto p = reinterpret_cast<std::uintptr_t>(plain.data());
            return plain.data() + ((workline - p % workline) % workline);
        }
        return place == 1 ? room.tail(worksize) : room.head();
    }
};
const char* const matrixplaces[] = {"in ordinary memory", "before a guard page",
                                    "after a guard page"};

// A kernel's call on the matrices src and dst.
using kernelcall = std::function<void(const std::uint8_t* src, std::uint8_t* dst)>;

// Calls the kernel with src holding the bytes given and dst the bytes given,
// each matrix in ordinary memory, then against a guard page after it, then
// after one before it; the two matrices against guard pages give the same
// dst as in ordinary memory, and a read or write past either ends the test
// program. An empty string: they do.
std::string atguards(matrices& src, matrices& dst, const std::vector<std::uint8_t>& srcbytes,
                     const std::vector<std::uint8_t>& dstbytes, const kernelcall& call) {
    std::vector<std::uint8_t> want;
    for (int place = 0; place < 3; place++) {
        std::memcpy(src.at(place), srcbytes.data(), worksize);
        std::memcpy(dst.at(place), dstbytes.data(), worksize);
        call(src.at(place), dst.at(place));
        if (std::memcmp(src.at(place), srcbytes.data(), worksize) != 0) {
            return std::string("src changed ") + matrixplaces[place];
        }
        if (place == 0) {
            want.assign(dst.at(0), dst.at(0) + worksize);
        } else if (std::memcmp(dst.at(place), want.data(), worksize) != 0) {
            return std::string("another dst ") + matrixplaces[place];
        }
    }
    return "";
}

// Guards against a kernel that reads or writes its work matrices beyond their
// tilerows rows (a transpose that loads a tile of rows past its matrix), or
// before their first: every kernel of every set, on matrices that end at a
// guard page and on matrices that start after one, at the geometries where
// the tiles, the registers of two and four tiles, the columns of tiles and
// the groups of the rounds in one pass change shape, with and without
// rotations and each way of mixing.
TEST(KernelSets, EveryKernelKeepsToItsWorkMatricesAtGuardPages) {
    matrices src;
    matrices dst;
    ASSERT_TRUE(src.room.ok && dst.room.ok) << "no guard pages";
    const int sides[] = {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 96, 97, 100};
    std::vector<std::uint8_t> srcbytes(worksize);
    std::vector<std::uint8_t> dstbytes(worksize);
    randbytes(dstbytes.data(), dstbytes.size(), 5);
    std::vector<std::uint8_t> block(pagesize);
    // The room of a work area for the kernels' spills, ending at a guard page.
    guarded spillroom(spillsize);
    ASSERT_TRUE(spillroom.ok) << "no guard pages";
    std::uint8_t* spill = spillroom.tail(spillsize);
    static std::uint8_t from[tilecols][tilerows];
    static std::uint8_t idx[maxlength][routerow];
    line code;
    randbytes(code, sizeof code, 7);
    initwork(&work);
    kernelsback restore;
    for (int k = 0; k < kernelsetcount(); k++) {
        const roundshowkernels& set = kernelset(k);
        for (int nr : sides) {
            for (int nc : sides) {
                SCOPED_TRACE(std::string(kernelname(k)) + ", " + std::to_string(nr) + " x " +
                             std::to_string(nc));
                const auto seed = static_cast<std::uint32_t>(nr * 131 + nc);
                // The rows as the transposes read them: each with its first
                // cells again behind it, as many as it has.
                randbytes(srcbytes.data(), srcbytes.size(), seed);
                const auto again = static_cast<std::size_t>(nc < wrapcells ? nc : wrapcells);
                for (int a = 0; a < tilerows; a++) {
                    std::uint8_t* row = srcbytes.data() + a * tilestride;
                    std::memcpy(row + nc, row, again);
                }
                // Rotations of every row, for each column of tiles.
                std::vector<std::uint8_t> rot(tilerows);
                randbytes(rot.data(), rot.size(), seed + 1);
                for (int a = 0; a < tilerows; a++) {
                    for (int t = 0; t < tilecols; t++) {
                        from[t][a] = static_cast<std::uint8_t>((rot[a] % nc + tileside * t) % nc);
                    }
                }
                for (const rowstarts st : {static_cast<rowstarts>(nullptr), rowstarts{from}}) {
                    for (const mixing mix : {mixing::none, mixing::mixsrc, mixing::mixdst}) {
                        EXPECT_EQ(atguards(src, dst, srcbytes, dstbytes,
                                           [&](const std::uint8_t* s, std::uint8_t* d) {
                                               set.transpose(s, st, nr, nc, d, mix, spill);
                                           }),
                                  "")
                            << "transpose, " << (st == nullptr ? "unrotated" : "rotated")
                            << ", mix " << static_cast<int>(mix);
                    }
                    if (set.toblock != nullptr) {
                        // Its out is a block, and dst the matrix's stand-in:
                        // the block is copied into it.
                        EXPECT_EQ(atguards(src, dst, srcbytes, dstbytes,
                                           [&](const std::uint8_t* s, std::uint8_t* d) {
                                               set.toblock(s, st, nr, nc, block.data(), spill);
                                               std::memcpy(d, block.data(),
                                                           static_cast<std::size_t>(nr * nc));
                                           }),
                                  "")
                            << "toblock, " << (st == nullptr ? "unrotated" : "rotated");
                    }
                }
                if (set.fromblock != nullptr) {
                    randbytes(block.data(), block.size(), seed + 2);
                    EXPECT_EQ(atguards(src, dst, srcbytes, dstbytes,
                                       [&](const std::uint8_t*, std::uint8_t* d) {
                                           set.fromblock(block.data(), nr, nc, d, spill);
                                       }),
                              "")
                        << "fromblock";
                }
                if (set.round != nullptr && nr >= minwide) {
                    // The reads of a plan for nr lines of nc cells, where it
                    // takes the rounds in one pass.
                    ASSERT_TRUE(usekernel(k));
                    makeplan(&plan, &work, code, static_cast<i16>(nr), static_cast<i16>(nc));
                    const cipherskew& w = plan.skew;
                    for (const skewread read : {skewread::forward, skewread::back}) {
                        if (!w.on) {
                            break;
                        }
                        EXPECT_EQ(atguards(src, dst, srcbytes, dstbytes,
                                           [&](const std::uint8_t* s, std::uint8_t* d) {
                                               set.round(s, w.pieces[static_cast<int>(read)],
                                                         w.wrap, w.steps, nr, nc,
                                                         read == skewread::back, d);
                                           }),
                                  "")
                            << "round, " << (read == skewread::back ? "back" : "forward");
                    }
                }
                if (set.permuterows != nullptr) {
                    // Each of nr rows of nc cells permuted within itself.
                    for (int r = 0; r < nr; r++) {
                        for (int p = 0; p < nc; p++) {
                            idx[r][p] = static_cast<std::uint8_t>(p);
                        }
                        std::mt19937 gen(seed + static_cast<std::uint32_t>(r));
                        std::shuffle(idx[r], idx[r] + nc, gen);
                    }
                    EXPECT_EQ(atguards(src, dst, srcbytes, dstbytes,
                                       [&](const std::uint8_t* s, std::uint8_t* d) {
                                           set.permuterows(s, tilestride, nc, idx[0], nr, nc,
                                                           nullptr, d, tilestride);
                                       }),
                              "")
                        << "permuterows";
                }
            }
        }
    }
}

TEST(KernelSets, EachSetReadsWhatEveryOtherWrote) {
    kernelsback restore;
    const int geometries[][2] = {{3, 2},   {24, 9},  {57, 42},  {49, 49},
                                 {48, 64}, {92, 92}, {100, 100}};
    line code;
    randbytes(code, sizeof code, 7);
    std::uint8_t rows[pagesize];
    randbytes(rows, sizeof rows, 8);
    const int sets = kernelsetcount();
    for (const auto& g : geometries) {
        const int wide = g[0];
        const int high = g[1];
        const int n = wide * high;
        std::vector<std::string> written;
        for (int a = 0; a < sets; a++) {
            ASSERT_TRUE(usekernel(a));
            makeplan(&plan, &work, code, static_cast<i16>(wide), static_cast<i16>(high));
            std::uint8_t out[pagesize];
            fastencrypt(&plan, &work, rows, out);
            written.emplace_back(reinterpret_cast<const char*>(out), n);
        }
        for (int b = 0; b < sets; b++) {
            ASSERT_TRUE(usekernel(b));
            makeplan(&plan, &work, code, static_cast<i16>(wide), static_cast<i16>(high));
            for (int a = 0; a < sets; a++) {
                std::uint8_t back[pagesize];
                fastdecrypt(&plan, &work, reinterpret_cast<const std::uint8_t*>(written[a].data()),
                            back);
                EXPECT_EQ(hex(back, n), hex(rows, n))
                    << wide << " x " << high << ": written by " << kernelname(a) << ", read by "
                    << kernelname(b);
            }
        }
    }
}

// The display of a block whose last row ends at a guard page, and of one that
// starts right after one, every byte value among its cells.
TEST(KernelSets, DisplayReadsNothingOutsideTheBlock) {
    guarded src;
    ASSERT_TRUE(src.ok) << "no guard pages";
    kernelsback restore;
    std::uint8_t rows[pagesize];
    for (int p = 0; p < pagesize; p++) {
        rows[p] = static_cast<std::uint8_t>(p * 7);
    }
    line page[100];
    unsigned char buf[maxshow];
    for (int k = 0; k < kernelsetcount(); k++) {
        ASSERT_TRUE(usekernel(k));
        for (int wide : {1, 2, 15, 16, 17, 63, 64, 65, 100}) {
            for (int high : {1, 9, 100}) {
                const int n = wide * high;
                putrows(page, wide, rows, n);
                const std::string want = model_show(page, wide, high);
                for (std::uint8_t* at : {src.tail(n), src.head()}) {
                    std::memcpy(at, rows, static_cast<std::size_t>(n));
                    const std::size_t got =
                        showrows(at, static_cast<i16>(wide), static_cast<i16>(high), buf);
                    ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), got), want)
                        << wide << " x " << high << " " << kernelname(k);
                }
            }
        }
    }
}

// The fixed vectors of the format (kat_vectors.inc): a block of the bytes 0, 1,
// 2, ... in row order under the key line of a fixed password.
struct vector {
    int wide;
    int high;
    const char* want;
};

TEST(KernelSets, EveryOneGivesTheFixedVectors) {
    const vector vectors[] = {
#include "kat_vectors.inc"
    };
    const char password[] = "Rusty old Gondolaz";
    line code = {};
    std::memcpy(code, password, sizeof password - 1);
    extendkey(code, sizeof password - 1);
    kernelsback restore;
    for (int k = 0; k < kernelsetcount(); k++) {
        ASSERT_TRUE(usekernel(k));
        for (const vector& v : vectors) {
            std::uint8_t block[pagesize];
            for (int p = 0; p < v.wide * v.high; p++) {
                block[p] = static_cast<std::uint8_t>(p);
            }
            makeplan(&plan, &work, code, static_cast<i16>(v.wide), static_cast<i16>(v.high));
            fastencrypt(&plan, &work, block, block);
            const auto n = static_cast<std::size_t>(v.wide) * static_cast<std::size_t>(v.high);
            EXPECT_EQ(hex(block, n), v.want) << v.wide << " x " << v.high << " " << kernelname(k);
        }
    }
}

// A plan runs with the set that built it, whatever set is in use when it runs:
// a routed plan must not meet a set without row permutes.
TEST(KernelSets, APlanRunsWithTheSetThatBuiltIt) {
    kernelsback restore;
    line code;
    randbytes(code, sizeof code, 11);
    std::uint8_t rows[pagesize];
    randbytes(rows, sizeof rows, 12);
    const std::string want = modelencrypt(code, rows, 100, 100);
    for (int a = 0; a < kernelsetcount(); a++) {
        ASSERT_TRUE(usekernel(a));
        makeplan(&plan, &work, code, 100, 100);
        EXPECT_EQ(plan.route.on, kernelset(a).permuterows != nullptr) << kernelname(a);
        for (int b = 0; b < kernelsetcount(); b++) {
            ASSERT_TRUE(usekernel(b));
            std::uint8_t out[pagesize];
            fastencrypt(&plan, &work, rows, out);
            EXPECT_EQ(hex(out, pagesize), hex(want))
                << "built with " << kernelname(a) << ", run with " << kernelname(b) << " in use";
        }
    }
}

} // namespace
