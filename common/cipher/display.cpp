#include "cipher/display.h"

#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
#include <emmintrin.h>
#endif

std::size_t showbuf(const line* page, std::int16_t wide, std::int16_t high, unsigned char* buf) {
    std::size_t n = 0;
    buf[n++] = '\n';
    buf[n++] = '\n';
    for (int j = 0; j < high; j++) {
        buf[n++] = '\n';
        for (int i = 0; i < wide; i++) {
            std::uint8_t c = page[i][j];
            buf[n++] = c < 30 ? '*' : c;
        }
    }
    return n;
}

std::size_t showrows(const std::uint8_t* rows, std::int16_t wide, std::int16_t high,
                     unsigned char* buf) {
    std::size_t n = 0;
    buf[n++] = '\n';
    buf[n++] = '\n';
    for (int j = 0; j < high; j++) {
        buf[n++] = '\n';
        const std::uint8_t* row = rows + static_cast<std::ptrdiff_t>(j) * wide;
        int i = 0;
#if defined(__SSE2__) && !defined(PAGECRYPT_PORTABLE)
        // Sixteen at a time: a byte is below 30 exactly when min(byte, 29) is
        // the byte. A row of 16 or more ends with the last sixteen, over
        // cells already done, rather than cell by cell.
        const __m128i limit = _mm_set1_epi8(29);
        const __m128i star = _mm_set1_epi8('*');
        auto sixteen = [&](int at) {
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
            __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(c, limit), c);
            __m128i v = _mm_or_si128(_mm_and_si128(low, star), _mm_andnot_si128(low, c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + n + at), v);
        };
        for (; i + 16 <= wide; i += 16) {
            sixteen(i);
        }
        if (i < wide && wide >= 16) {
            sixteen(wide - 16);
            i = wide;
        }
#endif
        for (; i < wide; i++) {
            std::uint8_t c = row[i];
            buf[n + i] = c < 30 ? '*' : c;
        }
        n += static_cast<std::size_t>(wide);
    }
    return n;
}
