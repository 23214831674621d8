/*
 * Joins the kernel names in a fixed buffer, then reports them with the refused value in one line.
 */
#include "run/kernelchoice.h"

#include <cstddef>
#include <cstdio>

#include "cipher/fastshuffle.h"
#include "run/messages.h"

void saykernelchoice() {
    const char* refused = refusedkernels();
    if (refused == nullptr) {
        return;
    }
    // The names of the sets, widest first: four of at most eight bytes.
    char sets[64] = "";
    std::size_t used = 0;
    for (int n = 0; n < kernelsetcount(); n++) {
        const int w = std::snprintf(sets + used, sizeof sets - used, "%s%s",
                                    n == 0 ? "" : msg_kernelsep, kernelname(n));
        // snprintf returns the length it wanted: a name that does not fit ends the list, cut but
        // terminated, and used stays below 64.
        if (w < 0 || static_cast<std::size_t>(w) >= sizeof sets - used) {
            break;
        }
        used += static_cast<std::size_t>(w);
    }
    // Earlier buffered output comes out before the report.
    std::fflush(stdout);
    std::fprintf(stderr, fmt_kernelsrefused, refused, sets, kernelname(0));
}
