/*
 * Renders count fields and reads block records back, from a stream or from bytes in memory. Both
 * readers parse the count with getnum and turn a failed one into a result through nocount. They
 * set *keep only once the whole page is there.
 */
#include "container/record.h"

#include <cstdio>

#include "container/number.h"

std::size_t putcount(char* buf, int count) {
    return static_cast<std::size_t>(std::snprintf(buf, countsize, "%d,", count));
}

std::size_t recordsize(int count, int cells) {
    // The count is rendered just to measure it: 200 on 10000 cells gives 4 + 10000 = 10004.
    char buf[countsize];
    return putcount(buf, count) + static_cast<std::size_t>(cells);
}

std::size_t genuine(long count, int cells) {
    // On 10000 cells, 99999 gives 10000 and -5 gives 0.
    return static_cast<std::size_t>(count < 0 ? 0 : (count > cells ? cells : count));
}

// What a count field read as f ends a record with when it is no number and
// its comma.
static recordread nocount(field f) {
    return f == field::end ? recordread::end : recordread::damaged;
}

recordread getrecord(instream* in, int cells, unsigned char* page, std::size_t* keep) {
    long count = 0;
    field f = getnum(in, &count);
    if (f != field::got) {
        return nocount(f);
    }
    const auto size = static_cast<std::size_t>(cells);
    if (inread(in, page, size) < size) {
        return recordread::cut;
    }
    *keep = genuine(count, cells);
    return recordread::whole;
}

recordread findrecord(const unsigned char* p, std::size_t n, int cells, bool more, std::size_t* at,
                      std::size_t* keep) {
    instream m{};
    inmemory(&m, p, n);
    long count = 0;
    field f = getnum(&m, &count);
    const auto page = static_cast<std::size_t>(m.offset);
    const auto size = static_cast<std::size_t>(cells);
    // Must come before the test of f: a count that stops where these bytes stop may go on, as "20"
    // does in "200,".
    if (more && (page == n || n - page < size)) {
        return recordread::partial;
    }
    if (f != field::got) {
        return nocount(f);
    }
    if (n - page < size) {
        return recordread::cut;
    }
    *at = page;
    *keep = genuine(count, cells);
    return recordread::whole;
}
