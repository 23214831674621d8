// What no race, second run, refused thread or changing src may take from a
// run: src never becomes dst, two runs never blend one dst, a run without
// threads or memory never aborts after it has emptied dst, a src switched for
// another file is read as one file and a src cut while the run waits or
// reads it is reported, and the key tables stay locked in memory under a
// small limit. The limits are set in the child, as an unprivileged user when
// the suite runs as root, since root passes every one of them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipher/fastshuffle.h"
#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"

namespace {

const std::string pwline = faultpw + "\n";

// The user and group that a child run as root drops to: nobody, or for a
// limit on the processes of a user, a user of the test's own that no other
// process has, so that none of them takes from its count.
constexpr uid_t nobody = 65534;
constexpr uid_t processless = 64917;

// The processors this process may use, in order.
std::vector<int> usable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// Holds the calling thread to one processor.
void pinto(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// A run of a program under a limit of the system, in the folder dir, with
// standard input from the file in, its output and errors into files there.
struct limitrun {
    std::string prog;
    std::vector<std::string> args;
    std::string dir;
    int resource = RLIMIT_NPROC;
    rlim_t limit = RLIM_INFINITY;
    uid_t user = nobody;
    std::size_t cpus = 2; // the processors the child is held to, where there are so many
};

// Starts the run: the child takes its files, holds itself to the first
// processors (as many workers, whatever the machine), drops to the user when
// it is root, sets the limit and starts the program; throws when it cannot.
// The folder and its files are made reachable for any user first, and a run
// as another user starts a copy of the program there (reachablecopy),
// wherever the checkout lies.
startedrun startlimited(const limitrun& l, const std::string& input) {
    std::filesystem::permissions(l.dir, std::filesystem::perms::all);
    { std::ofstream(l.dir + "/.in", std::ios::binary) << input; }
    for (const auto& e : std::filesystem::directory_iterator(l.dir)) {
        if (e.is_regular_file()) {
            std::filesystem::permissions(
                e.path(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_write);
        }
    }
    runopts o;
    o.in = filestream(".in");
    o.out = filestream(".out", O_TRUNC);
    o.err = filestream(".err", O_TRUNC);
    const std::vector<int> cpus = usable();
    if (cpus.size() >= 2) {
        o.cpus.assign(cpus.begin(),
                      cpus.begin() + static_cast<std::ptrdiff_t>(std::min(l.cpus, cpus.size())));
    }
    const bool root = getuid() == 0;
    o.asuser = root ? static_cast<int>(l.user) : -1;
    if (l.limit != RLIM_INFINITY) {
        o.limit = {l.resource, l.limit};
    }
    return {root ? reachablecopy(l.prog, l.dir, ".prog") : l.prog, l.args, "", l.dir, o};
}

// Waits for the run to end and gathers what it left.
runresult finishlimited(startedrun& run, const std::string& dir) {
    runresult r = run.finish();
    auto slurp = [](const std::string& name) {
        std::ifstream f(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    r.out = slurp(dir + "/.out");
    r.err = slurp(dir + "/.err");
    return r;
}

runresult runlimited(const limitrun& l, const std::string& input) {
    startedrun run = startlimited(l, input);
    return finishlimited(run, l.dir);
}

// Why the tests of limits cannot run here, or empty when they can: the
// programs must be reachable by nobody when the suite runs as root.
std::string nolimits() {
    if (windowsprograms()) {
        return "the limits are those of POSIX processes, which the Windows programs are not";
    }
#if defined(__SANITIZE_ADDRESS__)
    // Its shadow memory takes more address space than the limits leave, its
    // leak check at the end starts a thread, and it makes mlock do nothing.
    return "the programs are built with AddressSanitizer, which does not run under these limits";
#else
    if (getuid() == 0) {
        scratch s;
        limitrun l{encryptbin(), {}, s.dir};
        try {
            runlimited(l, "");
        } catch (const std::system_error&) {
            return "the programs cannot be reached by the user nobody";
        }
    }
    return "";
#endif
}

// Another process would do it as well: a thread of this one, on a processor
// of its own where there are two, switches the names x and y in the folder dir
// over and over until it is stopped, and counts the switches made.
struct switcher {
    std::atomic<bool> stop{false};
    std::atomic<long> switches{0};
    std::thread thread;

    switcher(const std::string& dir, const char* x, const char* y) {
        thread = std::thread([this, dir, x, y] {
            const std::vector<int> cpus = usable();
            if (cpus.size() >= 2) {
                pinto(cpus[1]);
            }
            int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            while (!stop.load()) {
                if (renameat2(fd, x, fd, y, RENAME_EXCHANGE) == 0) {
                    switches++;
                }
            }
            close(fd);
        });
    }
    switcher(const switcher&) = delete;
    switcher& operator=(const switcher&) = delete;
    // Stops the switching; returns the number of switches made.
    long end() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        return switches.load();
    }
    ~switcher() {
        end();
    }
};

// Runs are started while a switcher works: as many as fit in 15 seconds, 200
// at most.
constexpr int mostraces = 200;
constexpr auto racetime = std::chrono::seconds(15);

TEST(Races, ADstSwitchedForALinkToSrcNeverTakesSrc) {
    const std::string plain = awkwardbytes(50000, 71);
    const std::string enc = encryptrun(plain, pwline);
    struct racecase {
        const char* name;
        std::string prog;
        std::string src;
    };
    const racecase cases[] = {{"encrypt", encryptbin(), plain}, {"decrypt", decryptbin(), enc}};
    for (const racecase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.src);
        s.put("b", "the old bytes of dst");
        ASSERT_EQ(symlink("a", s.path("l").c_str()), 0);
        switcher sw(s.dir, "b", "l");
        int runs = 0;
        int lost = 0;
        int refused = 0;
        const auto until = std::chrono::steady_clock::now() + racetime;
        for (; runs < mostraces && std::chrono::steady_clock::now() < until; runs++) {
            runresult r = runprog(c.prog, {"a", "b"}, pwline, s.dir);
            if (s.get("a") != c.src) {
                lost++;
                s.put("a", c.src);
            } else if (r.status != 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(r.out == msgline(msg_samefile)) << r.out.substr(0, 200);
                refused++;
            }
        }
        if (sw.end() == 0) {
            GTEST_SKIP() << "this file system does not switch two names (RENAME_EXCHANGE)";
        }
        std::cout << c.name << ": " << runs << " runs, " << lost << " took src, " << refused
                  << " refused\n";
        EXPECT_EQ(lost, 0) << "of " << runs << " runs";
    }
}

TEST(Races, ASecondRunIntoAHeldDstEndsAtOnce) {
    // The first run waits at its prompt, holding dst, while the second runs
    // whole; dst is as the first run left it before the prompt.
    const std::string plain1 = awkwardbytes(30000, 72);
    const std::string plain2 = awkwardbytes(20000, 73);
    const std::string enc1 = encryptrun(plain1, pwline);
    struct heldcase {
        const char* name;
        bool encryptfirst;
        bool dstheld; // dst holds bytes before the runs
    };
    const heldcase cases[] = {
        {"encrypt, then encrypt into a new dst", true, false},
        {"encrypt, then encrypt into a dst with bytes", true, true},
        {"decrypt, then encrypt into a new dst", false, false},
        {"decrypt, then encrypt into a dst with bytes", false, true},
    };
    const std::string old = "the old bytes of dst";
    for (const heldcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("p1", plain1);
        s.put("e1", enc1);
        s.put("p2", plain2);
        if (c.dstheld) {
            s.put("d", old);
        }
        // Before the prompt: a new dst is empty, and encrypt gives it its header.
        const parsed p = parsefile(enc1);
        const std::string head = "2," + std::to_string(p.wide) + "," + std::to_string(p.high) + ",";
        const std::string before = c.dstheld ? old : (c.encryptfirst ? head : "");
        runresult second;
        std::string during;
        runopts o;
        o.when = msg_prompt;
        o.holdinput = true;
        o.act = [&](pid_t) {
            second = runprog(encryptbin(), {"p2", "d"}, pwline, s.dir);
            during = s.get("d");
        };
        runresult first = runprog(c.encryptfirst ? encryptbin() : decryptbin(),
                                  {c.encryptfirst ? "p1" : "e1", "d"}, pwline, s.dir, o);
        EXPECT_TRUE(second.out == msgline(msg_dstbusy)) << second.out.substr(0, 200);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.status, 1);
        EXPECT_TRUE(during == before);
        EXPECT_EQ(first.status, 0);
        if (c.encryptfirst) {
            EXPECT_TRUE(decryptsto(s, "d", plain1, pwline));
        } else {
            EXPECT_TRUE(s.get("d") == plain1);
        }
        EXPECT_TRUE(s.get("p2") == plain2);
    }
}

TEST(Races, TwoRunsStartedAtOnceNeverBlendOneDst) {
    const std::string plain[2] = {awkwardbytes(600000, 74), awkwardbytes(400000, 75)};
    int met = 0; // rounds in which the runs met at dst: one of them was refused
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch s;
        s.put("p0", plain[0]);
        s.put("p1", plain[1]);
        runresult r[2];
        std::atomic<int> ready{0};
        auto one = [&](int k) {
            ready++;
            while (ready.load() < 2) {
            }
            r[k] = runprog(encryptbin(), {"p" + std::to_string(k), "d"}, pwline, s.dir);
        };
        std::thread t0(one, 0);
        std::thread t1(one, 1);
        t0.join();
        t1.join();
        int won = 0;
        for (int k = 0; k < 2; k++) {
            if (r[k].status != 0) {
                EXPECT_TRUE(r[k].out == msgline(msg_dstbusy)) << r[k].out.substr(0, 200);
                EXPECT_EQ(r[k].status, 1);
            } else {
                won++;
            }
        }
        // Both succeed only one after the other: dst is then the later one's.
        ASSERT_GE(won, 1);
        met += won == 1 ? 1 : 0;
        const bool is0 = decryptsto(s, "d", plain[0], pwline);
        const bool is1 = !is0 && decryptsto(s, "d", plain[1], pwline);
        EXPECT_TRUE((is0 && r[0].status == 0) || (is1 && r[1].status == 0))
            << "dst is neither input of a run that succeeded";
    }
    std::cout << "8 rounds, " << met << " in which the runs met at dst\n";
}

TEST(Limits, NoThreadToStartIsNoAbort) {
    const std::string why = nolimits();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    if (qemuprograms()) {
        GTEST_SKIP() << "the programs run under qemu-user, which starts threads of its own for "
                        "them and ends (qemu_thread_create) where the limit refuses one";
    }
    const std::size_t cpus = usable().size() < 4 ? usable().size() : 4;
    if (cpus < 2) {
        GTEST_SKIP() << "one processor: the programs start no thread to be refused";
    }
    const std::string plain = awkwardbytes(1000000, 76);
    const std::string enc = encryptrun(plain, pwline);
    // The run itself is one process of the user: a limit of n leaves room for
    // n - 1 threads of the cpus - 1 it starts (as root; a user of the suite's
    // own has other processes, and none of them).
    for (rlim_t limit = 1; limit < cpus; limit++) {
        for (bool encrypt : {true, false}) {
            for (bool held : {false, true}) {
                SCOPED_TRACE(std::string(encrypt ? "encrypt" : "decrypt") +
                             (held ? ", dst with bytes, " : ", new dst, ") + std::to_string(limit) +
                             " processes of " + std::to_string(cpus));
                scratch s;
                s.put("a", encrypt ? plain : enc);
                if (held) {
                    s.put("d", "the old bytes of dst");
                }
                limitrun l{encrypt ? encryptbin() : decryptbin(),
                           {"a", "d"},
                           s.dir,
                           RLIMIT_NPROC,
                           limit,
                           processless,
                           cpus};
                runresult r{};
                ASSERT_NO_THROW(r = runlimited(l, pwline)) << "the program could not be started";
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(encrypt ? decryptsto(s, "d", plain, pwline) : s.get("d") == plain);
            }
        }
    }
}

// The least address space in which encrypt starts and reports its usage.
rlim_t leastspace(const std::string& dir) {
    rlim_t low = 0;
    rlim_t high = rlim_t{256} << 20;
    while (high - low > (rlim_t{1} << 18)) {
        const rlim_t mid = (low + high) / 2;
        limitrun l{encryptbin(), {}, dir, RLIMIT_AS, mid};
        bool started = false;
        try {
            started = runlimited(l, "").out == msgline(msg_usage_encrypt);
        } catch (const std::system_error&) {
            // Too little even to start the program in (execv).
        }
        if (started) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return high;
}

TEST(Limits, ASmallAddressSpaceIsNoAbortAndKeepsDst) {
    const std::string why = nolimits();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = awkwardbytes(1000000, 77);
    const std::string enc = encryptrun(plain, pwline);
    const std::string old = "the old bytes of dst";
    scratch base;
    const rlim_t least = leastspace(base.dir);
    // From too little for the blocks, through room for the blocks but not
    // for every thread's stack, to room for all.
    for (int more : {1, 2, 3, 4, 6, 8, 12, 16, 24, 48}) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(encrypt ? "encrypt" : "decrypt") + " in " +
                         std::to_string(more) + " MiB more than the least");
            scratch s;
            s.put("a", encrypt ? plain : enc);
            s.put("d", old);
            limitrun l{encrypt ? encryptbin() : decryptbin(),
                       {"a", "d"},
                       s.dir,
                       RLIMIT_AS,
                       least + (rlim_t(more) << 20)};
            runresult r = runlimited(l, pwline);
            std::cout << (encrypt ? "encrypt" : "decrypt") << " in " << more
                      << " MiB more than the least: status " << r.status << "\n";
            ASSERT_GE(r.status, 0) << "ended by signal " << -r.status << ": " << r.err;
            if (r.status == 0) {
                EXPECT_TRUE(encrypt ? decryptsto(s, "d", plain, pwline) : s.get("d") == plain);
            } else {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_TRUE(r.out.ends_with(msgline(msg_nomemory))) << r.out.substr(0, 200);
                EXPECT_TRUE(s.get("d") == old);
            }
        }
    }
}

// The kilobytes of memory that the process pid has locked, from its status.
long lockedkb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmLck:") {
            long kb = -1;
            f >> kb;
            return kb;
        }
        f.ignore(1 << 20, '\n');
    }
    return -1;
}

// The sizes in kilobytes of the anonymous mappings of the process pid that are
// locked, from its smaps; empty when they cannot be read (the programs keep
// them from other users than root).
std::vector<long> lockedmaps(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<long> sizes;
    std::string text;
    bool anonymous = false;
    long size = 0;
    while (std::getline(f, text)) {
        std::istringstream words(text);
        std::string first;
        words >> first;
        if (first == "Size:") {
            words >> size;
        } else if (first == "VmFlags:") {
            std::string flag;
            while (words >> flag) {
                if (flag == "lo" && anonymous) {
                    sizes.push_back(size);
                }
            }
        } else if (first.find('-') != std::string::npos && first.back() != ':') {
            // A mapping's first line: its range, modes, offset, device, inode and path.
            std::string modes, offset, device, inode, path;
            words >> modes >> offset >> device >> inode >> path;
            anonymous = path.empty();
        }
    }
    return sizes;
}

TEST(Limits, TheKeyTablesStayLockedUnderASmallLimit) {
    const std::string why = nolimits();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The plan and the work areas of two workers and the last block; the
    // slots come on top of them.
    const long tables = static_cast<long>((sizeof(cipherplan) + 3 * sizeof(cipherwork)) / 1024);
    const std::string plain = awkwardbytes(2000000, 78);
    for (rlim_t mib : {1, 8}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB may be locked");
        scratch s;
        s.put("a", plain);
        ASSERT_EQ(mkfifo(s.path("d").c_str(), 0666), 0);
        chmod(s.path("d").c_str(), 0666);
        // Under 8 MiB the run has four workers where there are four processors:
        // their memory is then more than the limit, so that a lock of all of it
        // at once would fail, and the tables with it.
        const std::size_t cpus = mib == 1 ? 2 : 4;
        limitrun l{encryptbin(), {"a", "d"}, s.dir, RLIMIT_MEMLOCK, mib << 20, nobody, cpus};
        std::optional<startedrun> run;
        ASSERT_NO_THROW(run.emplace(startlimited(l, pwline))) << "the program could not be started";
        const pid_t pid = run->pid;
        // dst is a pipe that is read no further once the records have begun:
        // the run then waits inside its block loop.
        const int fd = open(s.path("d").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got;
        char buf[4096];
        while (got.size() < 20000) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long kb = lockedkb(pid);
        const std::vector<long> maps = lockedmaps(pid);
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        runresult r = finishlimited(*run, s.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        std::cout << mib << " MiB may be locked: " << kb << " kB locked during the block loop, "
                  << tables << " kB of key tables\n";
        EXPECT_GE(kb, tables);
        // Under 1 MiB no slot fits beside them: the tables are locked on their
        // own, the plan with the last block's memory and each work area apart,
        // in mappings far less than a slot of 32 blocks that hold them all.
        if (mib == 1 && getuid() == 0) {
            long small = 0;
            for (long m : maps) {
                small += m < 512 ? m : 0;
            }
            EXPECT_GE(small, tables) << maps.size() << " locked mappings, too few for the tables";
        }
    }
}

TEST(SrcChanges, ASrcSwitchedForAnotherFileIsReadAsOneFile) {
    // Whichever file encrypt opens as src, its size and its bytes are that
    // file's: dst holds the one or the other whole. Taken by name, the size
    // can be the other file's: the run then reads the first bytes of the
    // larger file alone (status 0), or ends early reading the smaller one.
    const std::string plain[2] = {awkwardbytes(50000, 81), awkwardbytes(30000, 82)};
    scratch s;
    s.put("a", plain[0]);
    s.put("x", plain[1]);
    switcher sw(s.dir, "a", "x");
    int runs = 0;
    int bad = 0;
    int other = 0; // runs that took the file first called x
    const auto until = std::chrono::steady_clock::now() + racetime;
    for (; runs < mostraces && std::chrono::steady_clock::now() < until; runs++) {
        runresult r = runprog(encryptbin(), {"a", "b"}, pwline, s.dir);
        const bool whole0 = r.status == 0 && decryptsto(s, "b", plain[0], pwline);
        const bool whole1 = !whole0 && r.status == 0 && decryptsto(s, "b", plain[1], pwline);
        other += whole1 ? 1 : 0;
        if (!whole0 && !whole1) {
            bad++;
            ADD_FAILURE() << "run " << runs << ": status " << r.status << ", "
                          << r.out.substr(0, r.out.find('\n')) << "; " << r.err;
        }
        std::filesystem::remove(s.path("b"));
        if (bad >= 3) {
            break;
        }
    }
    if (sw.end() == 0) {
        GTEST_SKIP() << "this file system does not switch two names (RENAME_EXCHANGE)";
    }
    std::cout << runs << " runs, " << other << " of them on the file first called x, " << bad
              << " not of one file\n";
    EXPECT_EQ(bad, 0) << "of " << runs << " runs";
}

TEST(SrcChanges, ASrcCutWhileTheRunWaitsIsReported) {
    const std::string plain = awkwardbytes(50000, 79);
    // 50,000 bytes: five blocks of 100 x 84 and one of 8,000 bytes.
    struct cutcase {
        const char* name;
        std::size_t size; // src's size once the prompt has shown
        int status;
    };
    const cutcase cases[] = {
        {"cut to 100 bytes", 100, 1},
        {"cut to nothing", 0, 1},
        {"cut inside the third block", 25000, 1},
        {"cut a byte short", 49999, 1},
        {"grown by 30,000 bytes", 80000, 0},
    };
    for (const cutcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", plain);
        runopts o;
        o.when = msg_prompt;
        o.holdinput = true;
        o.act = [&](pid_t) {
            if (c.size > plain.size()) {
                std::ofstream(s.path("a"), std::ios::binary | std::ios::app)
                    << awkwardbytes(c.size - plain.size(), 80);
            } else {
                std::filesystem::resize_file(s.path("a"), c.size);
            }
        };
        runresult r = runprog(encryptbin(), {"a", "b"}, pwline, s.dir, o);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(decryptsto(s, "b", plain, pwline));
            continue;
        }
        EXPECT_EQ(r.err, std::string("a: ") + msg_srcchanged + "\n");
        const parsed p = parsefile(s.get("b"));
        ASSERT_TRUE(p.ok);
        const auto cells = static_cast<std::size_t>(p.wide) * static_cast<std::size_t>(p.high);
        EXPECT_EQ(p.records.size(), c.size / cells);
        if (c.size < cells) {
            EXPECT_EQ(r.out, startup(50000, p.wide, p.high, 50000 % cells) + dialogue());
        }
    }
}

// Guards against a decrypt of a regular src that another program cuts while
// the run reads it, or while it waits at the prompt, ending with status 0 and
// a short dst: the records of a regular src end before the size it had at
// open only when it was cut meanwhile, which is the changed-input error
// wherever the cut falls, a record's end or inside a record. A src cut
// before the run is read as it is, and one that grows is read to its new end.
TEST(SrcChanges, ADecryptSrcCutWhileItIsReadIsReported) {
    // 10,000,000 bytes: 1,000 blocks of 100 x 100, each record 10,006 bytes
    // behind a header of 10. A run held in its block loop by a console that
    // is not read has read at most some 500 records when the cut comes (the
    // pipe of its console takes 4 KiB of progress messages, some 150 of
    // them, and its slots hold at most 320 records besides).
    const std::string plain = awkwardbytes(10000000, 83);
    const std::string enc = encryptrun(plain, pwline);
    const parsed p = parsefile(enc);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.wide, 100);
    ASSERT_EQ(p.high, 100);
    constexpr std::size_t cells = 10000;
    constexpr std::size_t rec = 10006;
    const std::size_t head = enc.size() - 1000 * rec;
    enum class cut { before, atprompt, inloop };
    struct cutcase {
        const char* name;
        cut when;
        std::size_t size; // src's size after the cut, or grown to
        int blocks;       // blocks restored
        int status;
        bool changed; // the changed-input error, else that of the file as it was
    };
    const cutcase cases[] = {
        {"cut before the run at the end of record 2", cut::before, head + 2 * rec, 2, 0, false},
        {"cut before the run inside record 3", cut::before, head + 2 * rec + 7, 2, 1, false},
        {"cut at the prompt to the end of record 2", cut::atprompt, head + 2 * rec, 2, 1, true},
        {"cut at the prompt inside record 3", cut::atprompt, head + 2 * rec + 7, 2, 1, true},
        {"cut at the prompt to the header", cut::atprompt, head, 0, 1, true},
        {"cut at the prompt to nothing", cut::atprompt, 0, 0, 1, true},
        {"cut at the prompt a byte short", cut::atprompt, enc.size() - 1, 999, 1, true},
        {"grown at the prompt by a record", cut::atprompt, enc.size() + rec, 1001, 0, false},
        {"cut in the block loop to the end of record 800", cut::inloop, head + 800 * rec, 800, 1,
         true},
        {"cut in the block loop inside record 801", cut::inloop, head + 800 * rec + 5000, 800, 1,
         true},
    };
    for (const cutcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.when == cut::before ? enc.substr(0, c.size) : enc);
        runopts o;
        if (c.when == cut::atprompt) {
            o.when = msg_prompt;
            o.holdinput = true; // the password comes only once src is cut
        }
        if (c.when == cut::inloop) {
            o.when = progress(1);
            o.outpipe = 4096;
            o.outchunk = 64;
        }
        o.act = [&](pid_t) {
            if (c.size > enc.size()) {
                std::ofstream(s.path("a"), std::ios::binary | std::ios::app)
                    << enc.substr(head, c.size - enc.size());
            } else {
                std::filesystem::resize_file(s.path("a"), c.size);
            }
        };
        if (c.when == cut::before) {
            o.act = nullptr;
        }
        runresult r = runprog(decryptbin(), {"a", "b"}, pwline, s.dir, o);
        std::string out = dialogue() + progressupto(c.blocks);
        std::string err;
        if (c.changed) {
            err = std::string("a: ") + msg_srcchanged + "\n";
        } else if (c.status != 0) {
            out += msgline(msg_truncated);
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
        const std::size_t restored = static_cast<std::size_t>(c.blocks) * cells;
        const std::string want = restored <= plain.size()
                                     ? plain.substr(0, restored)
                                     : plain + plain.substr(0, restored - plain.size());
        EXPECT_TRUE(s.get("b") == want) << "dst holds " << s.get("b").size() << " bytes";
    }
}

} // namespace
