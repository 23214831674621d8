/*
 * Rebuilds the console text of both programs from their message constants and takes encrypted
 * files apart, so that tests can compare whole outputs. The text builders nest: dialogue starts
 * with rejected, and blocksshown joins display and progress for each record that parsefile
 * returned. No state is kept between calls, so the same arguments give the same text.
 */
#include "expect.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include "container/header.h"
#include "container/record.h"
#include "input/instream.h"
#include "run.h"
#include "run/messages.h"

parsed parsefile(const std::string& bytes) {
    parsed p{false, 0, 0, {}};
    instream in{};
    inmemory(&in, bytes.data(), bytes.size());
    std::int16_t wide = 0;
    std::int16_t high = 0;
    if (getheader(&in, &wide, &high) != header::ok) {
        return p;
    }
    // Each piece must be read from the very text that encrypt renders for it.
    char text[headersize > countsize ? headersize : countsize];
    std::size_t n = putheader(text, wide, high);
    // Parsing alone is too lenient: "2, 24, 9," reads as a valid header but renders as "2,24,9,",
    // so the lengths differ and the file is refused.
    if (static_cast<std::size_t>(in.offset) != n || bytes.compare(0, n, text, n) != 0) {
        return p;
    }
    p.wide = wide;
    p.high = high;
    const int cells = wide * high;
    std::string page(static_cast<std::size_t>(cells), '\0');
    while (static_cast<std::size_t>(in.offset) < bytes.size()) {
        const auto start = static_cast<std::size_t>(in.offset);
        std::size_t keep = 0;
        auto* into = reinterpret_cast<unsigned char*>(page.data());
        if (getrecord(&in, cells, into, &keep) != recordread::whole) {
            return p;
        }
        // The length of the count field is what was consumed less the page. For a first record at
        // 8 with a page of 6734, the offset ends at 6747, and 6747 - 6734 - 8 = 5, the length of
        // "6734,".
        const std::size_t field = static_cast<std::size_t>(in.offset) - page.size() - start;
        n = putcount(text, static_cast<int>(keep));
        if (field != n || bytes.compare(start, n, text, n) != 0) {
            return p;
        }
        p.records.push_back(record{static_cast<long>(keep), page});
    }
    p.ok = true;
    return p;
}

// printf into a string.
template <typename... T> static std::string format(const char* f, T... v) {
    char buf[256];
    // The formatted text must stay under 256 characters, because n is the full length even when
    // the buffer cuts the text.
    int n = std::snprintf(buf, sizeof buf, f, v...);
    return {buf, static_cast<std::size_t>(n)};
}

std::string msgline(const char* msg) {
    return std::string(msg) + "\n";
}

std::string startup(long long size, int wide, int high, long long last, bool shortlast) {
    std::string s = format(fmt_size, size);
    if (shortlast) {
        s += std::string(msg_shortlast1) + "\n" + msg_shortlast2 + "\n" + msg_shortlast3 + "\n";
    }
    s += format(fmt_geometry, wide, high);
    s += format(fmt_lastblock, last);
    return s;
}

std::string rejected(int n) {
    std::string s;
    for (int k = 0; k < n; k++) {
        s += std::string(msg_prompt) + "\n" + msg_insecure1 + "\n" + msg_insecure2 + "\n" +
             msg_insecure3 + "\n";
    }
    return s;
}

std::string dialogue(int nrejected, bool tail) {
    std::string s = rejected(nrejected) + msg_prompt + "\n";
    for (int n = 0; n < 25; n++) {
        s += " \n";
    }
    if (tail) {
        s += std::string(msg_tail) + "\n";
    }
    return s;
}

std::string display(const std::string& rows, int wide, int high) {
    std::string s = "\n\n";
    for (int j = 0; j < high; j++) {
        s += '\n';
        for (int i = 0; i < wide; i++) {
            // Without the unsigned cast, bytes from 128 up could be negative where char is signed
            // and would wrongly show as '*'.
            auto c = static_cast<unsigned char>(rows[static_cast<std::size_t>(j) * wide + i]);
            s += c < 30 ? '*' : static_cast<char>(c);
        }
    }
    return s;
}

std::string progress(long long n) {
    return format(fmt_progress, n);
}

std::string blocksshown(const parsed& p) {
    std::string s;
    long long n = 1;
    for (const record& r : p.records) {
        s += display(r.page, p.wide, p.high) + progress(n++);
    }
    return s;
}

std::string progressupto(long long n) {
    std::string s;
    for (long long k = 1; k <= n; k++) {
        s += progress(k);
    }
    return s;
}

std::string folderrefused() {
    return windowsprograms() ? " : Permission denied\n" : " : Is a directory\n";
}

std::string awkwardbytes(std::size_t n, std::uint32_t seed) {
    static const char special[] = {'\xff', '\x1a', '\r', '\n', ',', '0', '9', ' ', '\0', '-'};
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        unsigned v = gen();
        // The low bit chooses between the special bytes and the top eight bits of the draw: v = 7
        // gives index 3, the line feed. Plain arithmetic on mt19937 keeps the contents the same on
        // every standard library.
        c = (v & 1) != 0 ? special[(v >> 1) % sizeof special] : static_cast<char>(v >> 24);
    }
    return s;
}
