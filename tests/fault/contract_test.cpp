// What both programs leave when the system refuses bytes of dst part way
// through a run: a file size limit at many places, a device that takes
// nothing, and a pipe whose reader goes away. Each time the run ends with
// "name: system text" and status 255 after a complete console line, dst holds
// a prefix of what a whole run writes, and every block whose progress message
// was shown is wholly in dst; encrypt, whose file header dst refuses, ends
// before its dialogue. The same contract inside the block loops, and
// writes that the system takes only in part, are in tests/unit/blockout_test.cpp.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"

namespace {

// One program's side of a run: what it reads, what a whole run writes to dst
// and shows per block, and what it shows before the blocks.
struct side {
    const char* name;
    std::string prog;
    std::string src;
    std::string whole;              // dst after a whole run
    std::string before;             // the console before the first block
    std::vector<std::string> shown; // the console text of each block
    std::vector<std::size_t> ends;  // where each block's bytes end in dst
};

// Both sides for a file of 100 full pages: no filler, so every run of encrypt
// writes the same bytes.
std::vector<side> sides() {
    const std::string plain = awkwardbytes(1000000, 21);
    const std::string enc = encryptwith(plain, 100, 100);
    parsed p = parsefile(enc);
    EXPECT_TRUE(p.ok);
    side e{"encrypt", encryptbin(), plain, enc, startup(1000000, 100, 100, 10000) + dialogue(), {},
           {}};
    side d{"decrypt", decryptbin(), enc, plain, dialogue(), {}, {}};
    std::size_t at = 10; // "2,100,100,"
    for (std::size_t k = 0; k < p.records.size(); k++) {
        at += 6 + 10000;
        e.ends.push_back(at);
        e.shown.push_back(display(p.records[k].page, 100, 100) + progress(1 + k));
        d.ends.push_back((k + 1) * 10000);
        d.shown.push_back(progress(1 + k));
    }
    EXPECT_EQ(at, enc.size());
    return {e, d};
}

// Checks what a failing run left against the whole run: the console is the
// text before the blocks and that of whole blocks, and ends a line; dst is a
// prefix of the whole output and, where all that the system took is there to
// see, holds every block shown, and every block it holds wholly is shown.
void expectprefix(const side& s, const runresult& r, const std::string& dst, bool alltaken) {
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "the report does not start a line";
    ASSERT_LE(dst.size(), s.whole.size());
    EXPECT_TRUE(s.whole.compare(0, dst.size(), dst) == 0) << "dst is not a prefix";
    if (r.out.size() < s.before.size()) {
        // Ended before the blocks, as encrypt does when its file header is refused.
        EXPECT_EQ(s.before.compare(0, r.out.size(), r.out), 0) << "the console is not as before";
        return;
    }
    std::string console = s.before;
    std::size_t shown = 0;
    while (shown < s.shown.size() && console.size() + s.shown[shown].size() <= r.out.size()) {
        console += s.shown[shown++];
    }
    EXPECT_TRUE(r.out == console) << "the console shows part of a block";
    if (alltaken) {
        std::size_t whole = 0; // blocks wholly in dst
        while (whole < s.ends.size() && s.ends[whole] <= dst.size()) {
            whole++;
        }
        EXPECT_EQ(shown, whole) << "blocks shown, against the blocks wholly in dst";
    }
}

TEST(Contract, AFileSizeLimitAtManyPlaces) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no file size limit of a process (RLIMIT_FSIZE, prlimit)";
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is needed to run a program under a file size limit";
    }
    for (const side& s : sides()) {
        const std::size_t total = s.whole.size();
        const std::size_t limits[] = {0,         7,     9,        10,     5000,      10016,
                                      10017,     65536, 100000,   333333, total / 2, total - 10001,
                                      total - 1, total, total + 1};
        // And limits at the end of a block, the first of a batch or one inside
        // it, and inside a batch that the system takes only in part.
        std::vector<std::size_t> all(std::begin(limits), std::end(limits));
        for (std::size_t k : {0, 4, 15, 16, 31, 32, 40, 63}) {
            all.push_back(s.ends[k]);
            all.push_back(s.ends[k] + 1);
            all.push_back(s.ends[k] - 1);
        }
        all.push_back(s.ends[40] + 5000);
        for (std::size_t limit : all) {
            SCOPED_TRACE(std::string(s.name) + ", limit " + std::to_string(limit));
            scratch d;
            d.put("a", s.src);
            const std::string fsize =
                "--fsize=" + std::to_string(limit) + ":" + std::to_string(limit);
            runresult r =
                runprog("/usr/bin/prlimit", {fsize, "--", s.prog, "a", "b"}, faultpw + "\n", d.dir);
            if (limit >= total) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(d.get("b") == s.whole);
                continue;
            }
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "b: File too large\n");
            std::string dst = d.get("b");
            EXPECT_EQ(dst.size(), limit) << "the system takes bytes up to the limit";
            expectprefix(s, r, dst, true);
        }
    }
}

// Reads the named pipe until it has n bytes, then goes away.
void readsome(const std::string& path, std::size_t n, std::string* got) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    char buf[4096];
    while (got->size() < n) {
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - got->size()));
        if (k <= 0) {
            break;
        }
        got->append(buf, static_cast<std::size_t>(k));
    }
    close(fd);
}

TEST(Contract, APipeWhoseReaderGoesAway) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no named pipes in its file system (mkfifo)";
    }
    for (const side& s : sides()) {
        for (std::size_t n : {std::size_t{0}, std::size_t{30000}, std::size_t{500000}}) {
            SCOPED_TRACE(std::string(s.name) + ", reader takes " + std::to_string(n));
            scratch d;
            d.put("a", s.src);
            ASSERT_EQ(mkfifo(d.path("b").c_str(), 0600), 0);
            std::string got;
            std::thread reader(readsome, d.path("b"), n, &got);
            runresult r = runprog(s.prog, {"a", "b"}, faultpw + "\n", d.dir);
            // A reader still blocked in its open returns once the program has gone.
            int fd = open(d.path("b").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
            }
            reader.join();
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "b: Broken pipe\n");
            // What the pipe took but its reader never read is lost with it;
            // every block shown was taken, which is what the checks can see.
            expectprefix(s, r, got, false);
            std::size_t shown = 0;
            for (std::size_t at = r.out.find("Finished"); at != std::string::npos;
                 at = r.out.find("Finished", at + 1)) {
                shown++;
            }
            // A pipe holds 64 KiB unless its writer asks for more, which the
            // programs do not.
            const std::size_t pipecap = 65536;
            EXPECT_LE(shown > 0 ? s.ends[shown - 1] : 0, got.size() + pipecap);
        }
    }
}

// What encrypt shows of a file of a million bytes before its file header. A
// dst that refuses that header ends the run there, with the report and status
// 255, before the dialogue: no prompt is shown and no byte of the password is
// read, and no later write that dst would take makes the run end well.
const std::string beforeheader = startup(1000000, 100, 100, 10000);

// Guards against a refused header that the run goes on from: under a file
// size limit inside the header, the console shows only what comes before the
// header, and the password is still in standard input when the run has ended
// (a shell passes what is left of it on to standard output).
TEST(Header, ARefusedHeaderEndsTheRunBeforeTheDialogue) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no file size limit of a process (RLIMIT_FSIZE, prlimit)";
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is needed to run a program under a file size limit";
    }
    const std::string header = "2,100,100,";
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        scratch d;
        d.put("a", awkwardbytes(1000000, 5));
        const std::string script = "/usr/bin/prlimit --fsize=" + std::to_string(limit) + ":" +
                                   std::to_string(limit) +
                                   " -- \"$0\" a b; echo \"status $?\"; exec cat";
        runresult r = runprog("/bin/sh", {"-c", script, encryptbin()}, faultpw + "\n", d.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, beforeheader + "status 255\n" + faultpw + "\n");
        EXPECT_EQ(r.err, "b: File too large\n");
        EXPECT_EQ(d.get("b"), header.substr(0, limit));
    }
}

// Guards against a refused header that is only reported when a later write
// fails: the soft limit is raised to none at the prompt, should one show, so
// that every later write would be taken.
TEST(Header, ARunWhoseHeaderWasRefusedNeverEndsWell) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows has no file size limit of a process (RLIMIT_FSIZE, prlimit)";
    }
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is needed to run a program under a file size limit";
    }
    scratch d;
    d.put("a", awkwardbytes(1000000, 5));
    runopts opts;
    opts.when = "Please enter your password";
    opts.holdinput = true;
    bool raised = false;
    opts.act = [&raised](pid_t pid) {
        rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        raised = prlimit(pid, RLIMIT_FSIZE, &none, nullptr) == 0;
    };
    runresult r = runprog("/usr/bin/prlimit", {"--fsize=5:unlimited", "--", encryptbin(), "a", "b"},
                          faultpw + "\n", d.dir, opts);
    EXPECT_FALSE(raised) << "the limit was raised at a prompt";
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out == beforeheader) << "shown: " << r.out.substr(0, 300);
    EXPECT_EQ(r.err, "b: File too large\n");
    EXPECT_EQ(d.get("b"), "2,100");
}

} // namespace
