#include "io/blockout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/files.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t pagealign = 4096;

// The failure of a block written through the stream itself.
bool streamfailed(blockout* o) {
    if (std::ferror(o->out)) {
        o->failed = true;
        o->err = errno;
        return true;
    }
    return false;
}

// Writes console bytes of held-back blocks, from the start of the text to to.
void showtext(blockout* o, std::size_t to) {
    std::fwrite(o->text, 1, to, o->con);
    std::memmove(o->text, o->text + to, o->textlen - to);
    o->textlen -= to;
    for (int k = 0; k < o->nheld; k++) {
        o->held[k].shown -= to;
        o->held[k].done -= to;
    }
}

// Releases the console text of every held block whose outcome is known.
// Returns false when a block failed; its display is then written.
bool decide(blockout* o) {
    const long long written = o->streamheld ? 0 : o->base;
    int k = 0;
    std::size_t to = 0;
    bool ok = true;
    for (; k < o->nheld; k++) {
        const heldblock& h = o->held[k];
        if (o->failed && h.need >= o->failend) {
            to = h.shown;
            ok = false;
            break;
        }
        if (!o->failed && h.need > written) {
            break;
        }
        to = h.done;
    }
    std::memmove(o->held, o->held + k, sizeof(heldblock) * static_cast<std::size_t>(o->nheld - k));
    o->nheld -= k;
    if (!ok) {
        o->nheld = 0;
    }
    showtext(o, to);
    return ok;
}

// Writes the whole chunks that are held, then decides what can be decided.
bool flush(blockout* o) {
    if (!o->failed && o->streamheld && o->streamfull) {
        o->streamheld = false;
        if (std::fflush(o->out) != 0) {
            o->failed = true;
            o->err = errno;
            o->failat = 0;
            o->failend = static_cast<long long>(o->chunk);
        }
    }
    if (!o->failed && !o->streamheld) {
        std::size_t whole = o->len / o->chunk * o->chunk;
        if (whole > 0) {
            std::size_t took = writeraw(o->out, o->buf, whole);
            if (took < whole) {
                o->failed = true;
                o->err = errno;
                o->failat = o->base + static_cast<long long>(took);
                o->failend = (o->failat / static_cast<long long>(o->chunk) + 1) *
                             static_cast<long long>(o->chunk);
            } else {
                std::memmove(o->buf, o->buf + whole, o->len - whole);
                o->len -= whole;
                o->base += static_cast<long long>(whole);
            }
        }
    }
    return decide(o);
}

// Hands dst bytes on: the first ones to the stream until its first chunk is
// full, the rest to the buffer. After a failure only their count matters.
void putbytes(blockout* o, const void* p, std::size_t n) {
    if (n == 0) {
        return;
    }
    const auto* b = static_cast<const unsigned char*>(p);
    // What the stream would have done with this write.
    const auto chunk = static_cast<long long>(o->chunk);
    // Before its first write the stream has no buffer yet, so any write overflows.
    bool first = o->total == 0;
    if (first || o->total + static_cast<long long>(n) - o->streamed > chunk) {
        o->streamed = (o->total + static_cast<long long>(n)) / chunk * chunk;
    }
    o->total += static_cast<long long>(n);
    if (o->failed) {
        return;
    }
    if (o->prefix > 0) {
        std::size_t k =
            n < static_cast<std::size_t>(o->prefix) ? n : static_cast<std::size_t>(o->prefix);
        std::fwrite(b, 1, k, o->out);
        o->prefix -= static_cast<long long>(k);
        o->streamfull = o->prefix == 0;
        b += k;
        n -= k;
    }
    std::memcpy(o->buf + o->len, b, n);
    o->len += n;
}

} // namespace

void outstart(blockout* o, std::FILE* out, std::FILE* con) {
    std::memset(o, 0, sizeof *o);
    o->out = out;
    o->con = con;
    o->chunk = fileblock(out);
    long pos = o->chunk > 0 ? std::ftell(out) : -1;
    o->direct = pos >= 0;
    if (!o->direct) {
        return;
    }
    // What is in the stream stays there until its first chunk is full.
    o->total = pos;
    long long chunk = static_cast<long long>(o->chunk);
    o->streamed = pos > 0 ? (pos - 1) / chunk * chunk : 0;
    o->prefix = pos % chunk == 0 ? 0 : chunk - pos % chunk;
    o->base = pos + o->prefix;
    o->streamheld = pos > 0;
    o->streamfull = pos > 0 && o->prefix == 0;
    constexpr std::size_t want = std::size_t{1} << 20;
    o->cap = ((want / o->chunk + 4) * o->chunk + pagealign - 1) / pagealign * pagealign;
    // On a page boundary, as the file offsets of its chunks are: the system
    // copies fastest between memory that lies alike.
    o->buf = static_cast<unsigned char*>(std::aligned_alloc(pagealign, o->cap));
    o->textcap = std::size_t{1} << 21;
    o->text = static_cast<unsigned char*>(std::malloc(o->textcap));
    if (o->buf == nullptr || o->text == nullptr) {
        std::free(o->buf);
        std::free(o->text);
        o->buf = nullptr;
        o->text = nullptr;
        o->direct = false;
    }
}

bool outblock(blockout* o, const void* d1, std::size_t n1, const void* d2, std::size_t n2,
              const void* shown, std::size_t nshown, const void* progress, std::size_t nprogress) {
    if (!o->direct) {
        if (n1 > 0) {
            std::fwrite(d1, 1, n1, o->out);
        }
        if (nshown > 0) {
            std::fwrite(shown, 1, nshown, o->con);
        }
        std::fwrite(d2, 1, n2, o->out);
        if (streamfailed(o)) {
            return false;
        }
        std::fwrite(progress, 1, nprogress, o->con);
        return true;
    }
    // Room for this block, in the buffers and among the held blocks.
    if (o->len + n1 + n2 > o->cap || o->textlen + nshown + nprogress > o->textcap ||
        o->nheld == maxheld) {
        // Afterwards at most part of a chunk is held, and no console text;
        // after a failure no more dst bytes are kept.
        if (!flush(o)) {
            return false;
        }
    }
    putbytes(o, d1, n1);
    putbytes(o, d2, n2);
    if (nshown > 0) {
        std::memcpy(o->text + o->textlen, shown, nshown);
        o->textlen += nshown;
    }
    std::size_t s = o->textlen;
    std::memcpy(o->text + o->textlen, progress, nprogress);
    o->textlen += nprogress;
    o->held[o->nheld++] = heldblock{o->streamed, s, o->textlen};
    return o->failed ? decide(o) : true;
}

bool outfinish(blockout* o) {
    if (!o->direct) {
        return true;
    }
    if (!flush(o)) {
        return false;
    }
    // The last part chunk goes to the stream, which writes it at its close;
    // after a refusal, the bytes from the refused one on.
    if (o->failed) {
        long long from = o->failat > o->base ? o->failat - o->base : 0;
        if (static_cast<std::size_t>(from) < o->len) {
            std::fwrite(o->buf + from, 1, o->len - static_cast<std::size_t>(from), o->out);
        }
    } else {
        std::fwrite(o->buf, 1, o->len, o->out);
    }
    o->len = 0;
    return true;
}

void outfail(blockout* o, const char* name) {
    std::fflush(o->con);
    writefailed(name, o->err);
}

void outend(blockout* o) {
    std::free(o->buf);
    std::free(o->text);
    o->buf = nullptr;
    o->text = nullptr;
}
