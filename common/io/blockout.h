// The output side of a block loop: block records to dst and the console text
// of each block, written in large pieces but with the end of a failing run
// exactly where writing block by block through the stream would put it.
//
// Writing through the stream, the stream writes its buffer when a write does
// not fit in it, and with it every whole buffer's worth of that write; a
// failure of the system to take those bytes shows during the write of that
// block, or at the close when no block wrote them; that block's page display
// is shown, its progress message is not. Here dst is written many buffers at a
// time and the console text of a block is held back until the fate of its
// buffers is known, so the same bytes come out on dst, the console and
// standard error, only in larger pieces. A dst that is not a regular file is
// written through its stream, block by block, as before.
#pragma once

#include <cstddef>
#include <cstdio>

// The console text of the held-back blocks and where each block's parts end.
struct heldblock {
    long long need;    // dst bytes the stream would have written by the end of this block
    std::size_t shown; // console bytes up to the end of its page display
    std::size_t done;  // console bytes up to the end of its progress message
};

inline constexpr int maxheld = 1024;

struct blockout {
    std::FILE* out;
    std::FILE* con;
    bool direct;        // dst is written past its stream
    std::size_t chunk;  // the stream's buffer size: the unit the outcome is judged by
    long long total;    // bytes handed to dst, from its start
    long long streamed; // what the stream would have written by now, a multiple of chunk
    long long prefix;   // bytes still to hand to the stream before the first chunk boundary
    bool streamheld;    // the stream holds the first chunk and has not written it
    bool streamfull;    // ... and that chunk is complete
    long long base;     // dst offset of buf[0], a multiple of chunk
    unsigned char* buf; // dst bytes not yet written
    std::size_t cap;
    std::size_t len;
    unsigned char* text; // console text not yet written
    std::size_t textcap;
    std::size_t textlen;
    heldblock held[maxheld];
    int nheld;
    bool failed;       // the system refused bytes of dst
    long long failat;  // the dst offset of the first byte it refused
    long long failend; // the end of the chunk that held that byte
    int err;           // the system's error
};

// Sets up o for dst stream out, positioned behind what was already written
// to it, and the console stream con. Allocates the buffers of the run.
void outstart(blockout* o, std::FILE* out, std::FILE* con);

// Adds a block: the dst bytes d1 (n1 bytes) and d2 (n2 bytes), the page display
// (shown, nshown bytes, may be empty) and the progress message (progress,
// nprogress bytes). Returns false when writing this block failed: its page
// display and everything before it are then on the console, and the run must
// end through outfail.
bool outblock(blockout* o, const void* d1, std::size_t n1, const void* d2, std::size_t n2,
              const void* shown, std::size_t nshown, const void* progress, std::size_t nprogress);

// Writes all that is held back, leaving in the stream only what the stream
// itself would still hold at its close. Returns false as outblock does.
bool outfinish(blockout* o);

// Reports the failure on standard error, as the stream's error would be,
// and ends the run with status 255.
[[noreturn]] void outfail(blockout* o, const char* name);

// Frees the buffers.
void outend(blockout* o);

// Writes out what is held back and frees the buffers, as outfinish and outend;
// when that fails, calls stop (which ends the run's other threads) and ends the
// run as outfail does.
template <typename Stop> void outclose(blockout* o, const char* name, Stop stop) {
    if (!outfinish(o)) {
        stop();
        outfail(o, name);
    }
    outend(o);
}
