// The tables of a plan, built from the key line and the geometry: the
// rotations as the transposes read them, the gathers of the rounds that do not
// mix, and the pattern mask.
#include <cstring>

#include "cipher/fastshuffle.h"
#include "cipher/kernels.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "platform/platform.h"

namespace {

// The tables are built by running the rounds that do not mix on pages of cell
// numbers instead of bytes: each cell then says where its byte came from. The
// rotated index runs along with the cell rather than being taken mod the length.
using idpage = std::uint16_t[maxwide][maxhigh];
using idrows = std::uint16_t[maxhigh][maxwide];

// Forward line step on cell numbers: rows[j][i] = lines[i][(j + rot[i]) mod high].
void idlinestep(const idpage lines, idrows rows, const cipherplan* p) {
    for (int i = 0; i < p->wide; i++) {
        for (int j = 0, k = p->rot[0][i]; j < p->high; j++, k = k + 1 < p->high ? k + 1 : 0) {
            rows[j][i] = lines[i][k];
        }
    }
}

// Forward row step on cell numbers: lines[i][j] = rows[j][(i + shift[j]) mod wide].
void idrowstep(const idrows rows, idpage lines, const cipherplan* p) {
    for (int j = 0; j < p->high; j++) {
        for (int i = 0, k = p->shift[0][j]; i < p->wide; i++, k = k + 1 < p->wide ? k + 1 : 0) {
            lines[i][j] = rows[j][k];
        }
    }
}

// Reverse row step on cell numbers: rows[j][i] = lines[(i + wide - shift[j]) mod wide][j].
void idrowback(const idpage lines, idrows rows, const cipherplan* p) {
    for (int j = 0; j < p->high; j++) {
        for (int i = 0, k = p->unshift[0][j]; i < p->wide; i++, k = k + 1 < p->wide ? k + 1 : 0) {
            rows[j][i] = lines[k][j];
        }
    }
}

// Reverse line step on cell numbers: lines[i][(j + rot[i]) mod high] = rows[j][i].
void idlineback(const idrows rows, idpage lines, const cipherplan* p) {
    for (int i = 0; i < p->wide; i++) {
        for (int j = 0, k = p->rot[0][i]; j < p->high; j++, k = k + 1 < p->high ? k + 1 : 0) {
            lines[i][k] = rows[j][i];
        }
    }
}

// Fills in the rotation r of row a, whose length is n, in a table of where
// the transposes read rows from.
void rotations(std::uint8_t (*table)[tilerows], int a, int r, int n) {
    for (int t = 0; t < tilecols; t++) {
        table[t][a] = static_cast<std::uint8_t>((r + tileside * t) % n);
    }
}

} // namespace

void makeplan(cipherplan* plan, const std::uint8_t* code, std::int16_t wide, std::int16_t high) {
    std::memset(plan, 0, sizeof *plan);
    plan->wide = wide;
    plan->high = high;
    for (int i = 0; i < wide; i++) {
        const int r = code[i] % high;
        rotations(plan->rot, i, r, high);
        rotations(plan->unrot, i, r == 0 ? 0 : high - r, high);
    }
    for (int j = 0; j < high; j++) {
        const int r = j % (wide - 1) + 1;
        rotations(plan->shift, j, r, wide);
        rotations(plan->unshift, j, wide - r, wide);
    }
    idpage lines;
    idrows rows;

    // Forward: after the mix of the last mixing round, the cell in row j at
    // line i stands at offset j * tilestride + i of the row-major matrix; the
    // row step of that round and the ten rounds without mixing follow.
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            rows[j][i] = static_cast<std::uint16_t>(j * tilestride + i);
        }
    }
    idrowstep(rows, lines, plan);
    for (int k = mixrounds; k < rounds; k++) {
        idlinestep(lines, rows, plan);
        idrowstep(rows, lines, plan);
    }
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            plan->fwd[i * high + j] = lines[i][j];
        }
    }

    // Reverse: the first ten reverse rounds do not mix; with the row step of
    // the eleventh they take page cell i * maxhigh + j to the row-major matrix.
    for (int i = 0; i < wide; i++) {
        for (int j = 0; j < high; j++) {
            lines[i][j] = static_cast<std::uint16_t>(i * maxhigh + j);
        }
    }
    for (int k = 0; k < rounds - mixrounds; k++) {
        idrowback(lines, rows, plan);
        idlineback(rows, lines, plan);
    }
    idrowback(lines, rows, plan);
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            plan->back[j * wide + i] = rows[j][i];
        }
    }
    for (int j = 0; j < high; j++) {
        for (int i = 0; i < wide; i++) {
            plan->fwdrows[j * wide + i] = plan->fwd[i * high + j];
            int at = plan->back[j * wide + i];
            plan->backrows[j * wide + i] =
                static_cast<std::uint16_t>((at % maxhigh) * wide + at / maxhigh);
        }
    }
    patcells(wide, high,
             [plan, wide](int i, int j, std::uint8_t m) { plan->mask[j * wide + i] = m; });
    wipe(lines, sizeof lines);
    wipe(rows, sizeof rows);
    plan->set = kernelinuse();
    makeroute(plan);
}
