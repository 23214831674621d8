#include "platform/utf16.h"

namespace {

constexpr char32_t replacement = 0xFFFD;

bool ishigh(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool islow(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Writes the UTF-8 of code point c at out and returns its length.
std::size_t put8(char32_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// Writes the UTF-8 of one UTF-16 unit at out, at most 6 bytes: a high
// surrogate waits in *high for its low half; a high surrogate that gets none
// and a low one without its high half become U+FFFD.
std::size_t unit8(char16_t* high, char16_t u, unsigned char* out) {
    std::size_t n = 0;
    if (*high != 0) {
        if (islow(u)) {
            char32_t c = 0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) +
                         (static_cast<char32_t>(u) - 0xDC00);
            *high = 0;
            return put8(c, out);
        }
        *high = 0;
        n = put8(replacement, out);
    }
    if (ishigh(u)) {
        *high = u;
        return n;
    }
    return n + put8(islow(u) ? replacement : u, out + n);
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when none starts
// there; its code point in *c.
std::size_t sequence(const std::string& s, std::size_t i, char32_t* c) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        *c = b;
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80; // the range of the second byte
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        *c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        *c = b & 0x0F;
        lo = b == 0xE0 ? 0xA0 : 0x80; // no overlong form
        hi = b == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        *c = b & 0x07;
        lo = b == 0xF0 ? 0x90 : 0x80; // no overlong form
        hi = b == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < len) {
        return 0;
    }
    for (std::size_t k = 1; k < len; k++) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) {
            return 0;
        }
        *c = (*c << 6) | (t & 0x3F);
    }
    return len;
}

bool blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

std::string utf8of(const std::u16string& w) {
    std::string s;
    char16_t high = 0;
    unsigned char bytes[6];
    for (char16_t u : w) {
        std::size_t n = unit8(&high, u, bytes);
        s.append(reinterpret_cast<const char*>(bytes), n);
    }
    if (high != 0) {
        std::size_t n = put8(replacement, bytes);
        s.append(reinterpret_cast<const char*>(bytes), n);
    }
    return s;
}

std::u16string utf16of(const std::string& s) {
    std::u16string w;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        std::size_t len = sequence(s, i, &c);
        if (len == 0) {
            c = replacement;
            len = 1;
        }
        if (c >= 0x10000) {
            w += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            w += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            w += static_cast<char16_t>(c);
        }
        i += len;
    }
    return w;
}

std::vector<std::u16string> splitargs(const std::u16string& line) {
    std::vector<std::u16string> args;
    const std::size_t n = line.size();
    std::size_t i = 0;
    // The program's name: double quotes group, backslashes are plain.
    std::u16string a;
    bool quoted = false;
    for (; i < n && (quoted || !blank(line[i])); i++) {
        if (line[i] == u'"') {
            quoted = !quoted;
        } else {
            a += line[i];
        }
    }
    args.push_back(a);
    for (;;) {
        while (i < n && blank(line[i])) {
            i++;
        }
        if (i == n) {
            return args;
        }
        a.clear();
        quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t k = i;
                while (k < n && line[k] == u'\\') {
                    k++;
                }
                if (k < n && line[k] == u'"') {
                    // Half of them; an odd one left over makes the quote plain.
                    a.append((k - i) / 2, u'\\');
                    if ((k - i) % 2 == 1) {
                        a += u'"';
                        k++;
                    }
                } else {
                    a.append(k - i, u'\\');
                }
                i = k;
            } else if (line[i] == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    a += u'"';
                    i += 2;
                    quoted = false;
                } else {
                    quoted = !quoted;
                    i++;
                }
            } else {
                a += line[i++];
            }
        }
        args.push_back(a);
    }
}

std::size_t typedbytes(typing* t, const char16_t* w, std::size_t n, unsigned char* out) {
    std::size_t len = 0;
    for (std::size_t k = 0; k < n && !t->ended; k++) {
        if (t->linestart && w[k] == 0x1A) {
            // A line start follows a line feed, so no high surrogate waits here.
            t->ended = true;
            break;
        }
        len += unit8(&t->high, w[k], out + len);
        t->linestart = w[k] == u'\n';
    }
    return len;
}
