#include "input/instream.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

// The source of a stream over a descriptor.
long fromfd(void* from, void* p, std::size_t n, int* err) {
    return readsome(static_cast<int>(reinterpret_cast<std::intptr_t>(from)), p, n, err);
}

// Asks the source once for up to n bytes at p; notes its end or failure.
std::size_t pull(instream* s, void* p, std::size_t n) {
    if (s->source == nullptr || s->ended || s->err != 0) {
        s->ended = s->ended || s->source == nullptr;
        return 0;
    }
    int err = 0;
    long got = s->source(s->from, p, n, &err);
    if (got < 0) {
        s->err = err;
        return 0;
    }
    if (got == 0) {
        s->ended = true;
    }
    return static_cast<std::size_t>(got);
}

} // namespace

void insourced(instream* s, insource source, void* from, unsigned char* buf, std::size_t cap) {
    *s = instream{source, from, buf, cap, 0, 0, false, 0, 0};
}

void infile(instream* s, int fd, unsigned char* buf, std::size_t cap) {
    // The descriptor rides in the source's pointer and is never used as one.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* from = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
    insourced(s, fromfd, from, buf, cap);
}

void inmemory(instream* s, const void* bytes, std::size_t n) {
    auto* b = const_cast<unsigned char*>(static_cast<const unsigned char*>(bytes));
    *s = instream{nullptr, nullptr, b, n, 0, n, false, 0, 0};
}

int ingetc(instream* s) {
    if (s->pos == s->len) {
        s->pos = 0;
        s->len = s->source != nullptr ? pull(s, s->buf, s->cap) : 0;
        if (s->len == 0) {
            // A stream in memory keeps its bytes, so that a step back still finds them.
            s->pos = s->len = s->source != nullptr ? 0 : s->cap;
            s->ended = true;
            return -1;
        }
    }
    s->offset++;
    return s->buf[s->pos++];
}

void inunget(instream* s) {
    s->pos--;
    s->offset--;
}

std::size_t inread(instream* s, void* p, std::size_t n) {
    auto* out = static_cast<unsigned char*>(p);
    std::size_t done = s->len - s->pos < n ? s->len - s->pos : n;
    std::memcpy(out, s->buf + s->pos, done);
    s->pos += done;
    while (done < n) {
        std::size_t got = 0;
        if (n - done >= s->cap) {
            got = pull(s, out + done, n - done);
        } else {
            s->pos = 0;
            s->len = pull(s, s->buf, s->cap);
            got = s->len < n - done ? s->len : n - done;
            std::memcpy(out + done, s->buf, got);
            s->pos = got;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    s->offset += static_cast<long long>(done);
    return done;
}
