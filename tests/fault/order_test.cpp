// Failing runs with standard output and standard error on one pipe, as a
// shell gives them with `> log 2>&1`: what the run wrote to standard output
// before its report must come before the report, which it does only when the
// buffered console text is flushed first.
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "seam.h"

namespace {

const std::string pwline = faultpw + "\n";

struct ordercase {
    const char* name;
    bool encside;
    std::string shell;   // what the shell does before it starts the program
    std::string failure; // the failure the library makes, as variable=value, or ""
    std::vector<std::string> args;
    bool held;       // dst holds bytes before the run
    std::string out; // standard output and error, as they came on the one pipe
    int status;
};

// Guards against a report on standard error that overtakes the console text
// written before it: the output of the size and the geometry, or the
// dialogue, held in the buffer of standard output when the run ends on a
// failing write or read of one of its files, or on a file it cannot open.
TEST(StreamOrder, TheConsoleTextBeforeAReportComesBeforeIt) {
    const std::string plain = awkwardbytes(50000, 93); // five blocks of 100 x 84 and a short one
    const std::string enc = encryptrun(plain, pwline);
    const std::string startencrypt = startup(50000, 100, 84, 50000 % 8400);
    const ordercase cases[] = {
        {"encrypt, dst refuses its header",
         true,
         "",
         "",
         {"a", "/dev/full"},
         false,
         startencrypt + "/dev/full: No space left on device\n",
         255},
        {"encrypt, dst with bytes takes no byte after it is emptied",
         true,
         "ulimit -f 0;",
         "",
         {"a", "b"},
         true,
         startencrypt + dialogue() + "b: File too large\n",
         255},
        {"decrypt, dst refuses the first block",
         false,
         "",
         "",
         {"a", "/dev/full"},
         false,
         dialogue() + "/dev/full: No space left on device\n",
         255},
        {"encrypt, src cannot be read in the block loop",
         true,
         "",
         "PAGECRYPT_FAIL_READ=3,1",
         {"a", "b"},
         false,
         startencrypt + dialogue() + "a: Input/output error\n",
         1},
        {"decrypt, src cannot be read after its header",
         false,
         "",
         "PAGECRYPT_FAIL_READ=3,2",
         {"a", "b"},
         false,
         dialogue() + "a: Input/output error\n",
         1},
        {"encrypt, dst cannot be opened",
         true,
         "",
         "",
         {"a", "nofolder/b"},
         false,
         "\nnofolder/b : No such file or directory\n",
         1},
        {"decrypt, dst cannot be opened",
         false,
         "",
         "",
         {"a", "nofolder/b"},
         false,
         "\nnofolder/b : No such file or directory\n",
         1},
    };
    for (const ordercase& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const bool anywhere = c.shell.empty() && c.failure.empty() && c.args[1] != "/dev/full";
        if (windowsprograms() && !anywhere) {
            std::cout << c.name
                      << ": not run, Windows has no /dev/full, file size limits or "
                         "Linux libraries\n";
            continue;
        }
        std::string why;
        if (!c.failure.empty() && !(why = noshim()).empty()) {
            std::cout << c.name << ": not run, " << why << "\n";
            continue;
        }
        scratch s;
        s.put("a", c.encside ? plain : enc);
        if (c.held) {
            s.put("b", "the old bytes of dst");
        }
        std::vector<std::string> args = {"-c", c.shell + " exec \"$0\" \"$@\" 2>&1",
                                         c.encside ? encryptbin() : decryptbin()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        runresult r{};
        if (c.failure.empty()) {
            r = runprog("/bin/sh", args, pwline, s.dir);
        } else {
            const std::size_t eq = c.failure.find('=');
            const std::string var = c.failure.substr(0, eq);
            failing f(var.c_str(), c.failure.substr(eq + 1));
            r = runprog("/bin/sh", args, pwline, s.dir);
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

} // namespace
