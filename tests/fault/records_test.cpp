// Every prefix of an encrypted file of three records, cut at each byte, through
// decrypt: no crash, exactly the complete blocks before the cut written, and
// the message and status that the place of the cut calls for. The same cuts on
// a file written by encrypt itself, at the places that matter, are in
// tests/e2e/records_test.cpp (DecryptRecords).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"

namespace {

struct cutgeometry {
    int wide;
    int high;
    std::size_t last; // genuine bytes in the third record
};

TEST(Cuts, EveryPrefixOfAThreeRecordFile) {
    // Counts of three digits and of one, a full last record and a short one.
    const cutgeometry geometries[] = {
        {.wide = 24, .high = 9, .last = 100},
        {.wide = 2, .high = 1, .last = 1},
        {.wide = 3, .high = 4, .last = 12},
    };
    for (const cutgeometry& g : geometries) {
        SCOPED_TRACE(std::to_string(g.wide) + "x" + std::to_string(g.high));
        const std::size_t cells = static_cast<std::size_t>(g.wide) * g.high;
        const std::string src = awkwardbytes(2 * cells + g.last, 61);
        const std::string file = encryptwith(src, g.wide, g.high);
        const std::string head = "2," + std::to_string(g.wide) + "," + std::to_string(g.high) + ",";
        // Where each record starts, and the end of the file.
        std::vector<std::size_t> starts = {head.size()};
        for (int k = 0; k < 3; k++) {
            std::size_t n = k < 2 ? cells : g.last;
            starts.push_back(starts.back() + std::to_string(n).size() + 1 + cells);
        }
        ASSERT_EQ(starts.back(), file.size());
        const std::string dlg = dialogue(0, static_cast<int>(faultpw.size()) > g.wide);

        scratch s;
        for (std::size_t cut = 0; cut <= file.size(); cut++) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            s.put("a", file.substr(0, cut));
            runresult r = runprog(decryptbin(), {"a", "b"}, faultpw + "\n", s.dir);
            ASSERT_GE(r.status, 0) << "ended by signal " << -r.status;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(s.get("a"), file.substr(0, cut));
            std::string out;
            std::string written;
            int status = 0;
            if (cut == 0) {
                out = std::string(msg_version) + "\n";
                status = 1;
            } else if (cut + 1 < head.size()) {
                // A field of the geometry is missing; the height's digits
                // without their comma still count as read.
                out = std::string(msg_badheader) + "\n";
                status = 1;
            } else {
                std::size_t k = 0; // complete records before the cut
                while (k < 3 && starts[k + 1] <= cut) {
                    k++;
                }
                out = dlg + progressupto(static_cast<long long>(k));
                written = src.substr(0, k * cells);
                if (cut > starts[k] && k < 3) {
                    out += std::string(msg_truncated) + "\n";
                    status = 1;
                }
            }
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.status, status);
            EXPECT_TRUE(s.get("b") == written) << "dst is not the complete blocks";
        }
    }
}

} // namespace
