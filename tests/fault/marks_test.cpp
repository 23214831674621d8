// The memory that holds plaintext while a run is in its block loop is kept out
// of core dumps, and locked where the limit on locked memory allows it; and
// what the plan's builder derives from the key on its way to the plan is
// wiped, or else lies in memory that is kept out of dumps and locked too. A
// run is held in its block loop by a dst that is a named pipe read no
// further, and every mapping of its memory found to hold bytes of the
// plaintext, or of what the key derives, is looked at in its smaps.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/fastshuffle.h"
#include "fault.h"
#include "keyderived.h"
#include "run.h"
#include "run/messages.h"

namespace {
// Reads a file of /proc whole; empty when it cannot be read.
std::string readproc(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A mapping of a process: where it lies, its name, and its flags from smaps.
struct mapping {
    unsigned long from;
    unsigned long to;
    bool readable;
    std::string name;  // the file or the kind ("[stack]"), or empty
    std::string flags; // the VmFlags words, with a space at each end
};

// The mappings of a process, from its smaps.
std::vector<mapping> mappingsof(const std::string& smaps) {
    std::vector<mapping> maps;
    std::istringstream lines(smaps);
    for (std::string l; std::getline(lines, l);) {
        unsigned long from = 0;
        unsigned long to = 0;
        char dash = 0;
        std::string modes;
        std::istringstream head(l);
        if (head >> std::hex >> from >> dash >> to >> modes && dash == '-') {
            std::string offset;
            std::string device;
            std::string inode;
            std::string name;
            head >> offset >> device >> inode >> name;
            maps.push_back({from, to, modes.find('r') == 0, name, ""});
        } else if (!maps.empty() && l.rfind("VmFlags:", 0) == 0) {
            std::string& f = maps.back().flags;
            f.assign(1, ' ');
            f.append(l, 8, std::string::npos);
            f.push_back(' ');
        }
    }
    return maps;
}

// How many needles the memory of a process that m covers holds, read through
// its /proc/pid/mem open on mem; each one found is marked in hit.
int holds(int mem, const mapping& m, const needles& n, std::vector<bool>& hit) {
    constexpr std::size_t piece = 1 << 20;
    const std::size_t carry = n.longest - 1; // a needle may start in the piece before
    std::string buf(piece + carry, '\0');
    std::vector<bool> here(n.all.size(), false);
    std::size_t kept = 0; // bytes of the piece before carried over
    for (unsigned long at = m.from; at < m.to; at += piece) {
        const std::size_t want = m.to - at < piece ? m.to - at : piece;
        const ssize_t got = pread(mem, buf.data() + kept, want, static_cast<off_t>(at));
        if (got <= 0) {
            break;
        }
        const std::size_t have = kept + static_cast<std::size_t>(got);
        findin(n, std::string_view(buf.data(), have), here);
        kept = have < carry ? have : carry;
        std::memmove(buf.data(), buf.data() + have - kept, kept);
    }
    int count = 0;
    for (std::size_t k = 0; k < here.size(); k++) {
        if (here[k]) {
            hit[k] = true;
            count++;
        }
    }
    return count;
}

// Whether this process is root of the machine: root, and not only in a user
// namespace of its own (as the same-file test of this program may make it),
// where no other user can be taken.
bool machineroot() {
    std::istringstream map(readproc("/proc/self/uid_map"));
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295UL;
}

// Why the memory of the runs cannot be looked at here, or "" when it can.
std::string nolook() {
    if (windowsprograms()) {
        return "/proc and the marks of mappings are Linux's";
    }
    if (qemuprograms()) {
        return "under qemu-user the program's memory lies in mappings of the emulator, which "
               "marks them as it does its own";
    }
    if (!machineroot()) {
        return "a run keeps its memory and its maps from the other processes of its user: only "
               "root reads them";
    }
    return "";
}

// The first two of the processors this process may run on, for a run of two
// workers.
cpu_set_t twoprocessors(const cpu_set_t& all) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, held = 0; cpu < CPU_SETSIZE && held < 2; cpu++) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            held++;
        }
    }
    return two;
}

// What a run held in its block loop left: its end, whether it filled half of
// its dst before it was looked at, why its memory could not be opened (0: it
// could), and all it wrote.
struct heldrun {
    runresult r;
    bool filled = false;
    int capacity = 0; // the bytes that the pipe of dst takes
    int memerr = 0;
    std::string dst;
};

// Runs prog, with the file a of s as src and the password of the fault tests,
// as the user user (-1: this process's), into a dst that is a named pipe read
// no further, on the processors of this process. Once the run has written
// its first batch of blocks, far more than the pipe takes, and waits to write
// the rest of it, with that batch and those it has read since in its slots,
// look is called with its memory open (-1 where it cannot be) and its
// mappings; then dst is read to its end.
heldrun runheld(const scratch& s, std::string prog, int user,
                const std::function<void(int mem, const std::vector<mapping>& maps)>& look) {
    heldrun h;
    // The program and the files where another user reaches them, whatever
    // folder the checkout lies in.
    EXPECT_EQ(chmod(s.dir.c_str(), 0777), 0);
    EXPECT_EQ(chmod(s.path("a").c_str(), 0644), 0);
    std::filesystem::copy_file(prog, s.path("prog"));
    EXPECT_EQ(chmod(s.path("prog").c_str(), 0755), 0);
    prog = s.path("prog");
    EXPECT_EQ(mkfifo(s.path("d").c_str(), 0666), 0);
    EXPECT_EQ(chmod(s.path("d").c_str(), 0666), 0);
    // Opened without waiting for the writer, and read only once the
    // mappings have been looked at.
    const int fifo = open(s.path("d").c_str(), O_RDONLY | O_NONBLOCK);
    if (fifo < 0) {
        ADD_FAILURE() << "cannot open the named pipe: " << std::strerror(errno);
        return h;
    }
    h.capacity = fcntl(fifo, F_GETPIPE_SZ);
    std::thread drain;
    runopts o;
    o.when = msg_prompt;
    o.asuser = user;
    o.act = [&](pid_t pid) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int queued = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (ioctl(fifo, FIONREAD, &queued) == 0 && queued >= h.capacity / 2) {
                h.filled = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string proc = "/proc/" + std::to_string(pid);
        const int mem = open((proc + "/mem").c_str(), O_RDONLY);
        h.memerr = mem < 0 ? errno : 0;
        look(mem, mappingsof(readproc(proc + "/smaps")));
        if (mem >= 0) {
            close(mem);
        }
        drain = std::thread([&] {
            fcntl(fifo, F_SETFL, 0);
            char buf[65536];
            for (ssize_t n; (n = read(fifo, buf, sizeof buf)) > 0;) {
                h.dst.append(buf, static_cast<std::size_t>(n));
            }
        });
    };
    h.r = runprog(prog, {"a", "d"}, faultpw + "\n", s.dir, o);
    if (drain.joinable()) {
        drain.join();
    }
    close(fifo);
    return h;
}

// Whether a mapping is the run's own memory: the slots take some MiB; what is
// far larger is the reserve of a sanitizer's shadow.
bool runsown(const mapping& m) {
    return m.readable && m.to - m.from <= (1UL << 30);
}

const std::string pwline = faultpw + "\n";

// A line of text that the plaintext repeats, and that nothing else in a run
// holds.
const std::string marker = "<plaintext that no dump may hold, line ";

// The plaintext: the marker and a line number, over and over.
std::string markedtext(std::size_t n) {
    std::string s;
    for (long k = 0; s.size() < n; k++) {
        s += marker + std::to_string(k) + ">\n";
    }
    s.resize(n);
    return s;
}

struct markcase {
    const char* name;
    bool encside;
    int user;        // -1: the suite's user (root); else the user the run takes
    rlim_t lockable; // the limit on locked memory of the run (not root's)
    bool locked;     // the plaintext's memory must be locked too
};

constexpr int nobody = 65534;

// Guards against slots of the block loop, which hold plaintext (src's bytes in
// encrypt, dst's in decrypt), left out of the marks that keep memory out of
// core dumps and out of swap: only the key tables and the key line marked;
// and against plaintext on a thread's stack, where the kernels of a set (each
// set this processor runs) or registers they leave full are saved.
TEST(Secrets, ThePlaintextOfTheBlockLoopIsKeptOutOfDumps) {
    if (const std::string why = nolook(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = markedtext(2000000);
    const std::string enc = encryptrun(plain, pwline);
    needles plaintext;
    plaintext.add(marker);
    // On two processors the run has two workers, whose slots, key tables and
    // work areas take less than 6 MiB: under a limit of 8 MiB it locks them all.
    constexpr rlim_t mib8 = rlim_t{8} << 20;
    const markcase cases[] = {
        {"encrypt as root", true, -1, 0, true},
        {"encrypt as nobody, who may lock 8 MiB", true, nobody, mib8, true},
        {"encrypt as nobody, who may lock nothing", true, nobody, 0, false},
        {"decrypt as root", false, -1, 0, true},
        {"decrypt as nobody, who may lock 8 MiB", false, nobody, mib8, true},
        {"decrypt as nobody, who may lock nothing", false, nobody, 0, false},
    };
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const cpu_set_t two = twoprocessors(all);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &before), 0);
    for (int k = 0; k < kernelsetcount(); k++) {
        for (const markcase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + kernelname(k));
            const scopedenv set("PAGECRYPT_KERNELS", kernelname(k)); // the runs' kernels
            scratch s;
            s.put("a", c.encside ? plain : enc);
            std::vector<std::string> flags; // of the mappings that hold plaintext
            auto look = [&](int mem, const std::vector<mapping>& maps) {
                std::vector<bool> hit(plaintext.all.size(), false);
                for (const mapping& m : maps) {
                    if (mem >= 0 && runsown(m) && holds(mem, m, plaintext, hit) > 0) {
                        flags.push_back(m.flags);
                    }
                }
            };
            // The run inherits the limit and the processors of this process. A
            // limit above the hard limit cannot be had without the right to
            // raise it: the run then has the hard limit, and its lock is not
            // checked.
            // Root's limit stays as it is: root may lock memory beyond it.
            const bool granted =
                c.user < 0 || c.lockable <= before.rlim_max || before.rlim_max == RLIM_INFINITY;
            const rlim_t limit = granted ? c.lockable : before.rlim_max;
            rlimit lim{limit, before.rlim_max}; // a hard limit lowered could not be raised again
            ASSERT_TRUE(c.user < 0 || setrlimit(RLIMIT_MEMLOCK, &lim) == 0);
            sched_setaffinity(0, sizeof two, &two);
            const heldrun h = runheld(s, c.encside ? encryptbin() : decryptbin(), c.user, look);
            sched_setaffinity(0, sizeof all, &all);
            setrlimit(RLIMIT_MEMLOCK, &before);
            if (!granted) {
                std::cout << c.name << ": the hard limit on locked memory is lower, "
                          << before.rlim_max << " bytes; the lock is not checked\n";
            }
            EXPECT_EQ(h.r.status, 0) << h.r.err;
            ASSERT_TRUE(h.filled) << "the run did not fill half its dst, a pipe of " << h.capacity
                                  << " bytes";
            if (!c.encside) {
                EXPECT_TRUE(h.dst == plain) << "dst is not src decrypted";
            }
            if (h.memerr != 0) {
                // Root without the right to trace others (a container's root,
                // most often) cannot read a process that may not be dumped.
                GTEST_SKIP() << "the memory of the run cannot be read: " << std::strerror(h.memerr);
            }
            ASSERT_FALSE(flags.empty()) << "no mapping of the run holds the plaintext";
            for (const std::string& f : flags) {
                EXPECT_NE(f.find(" dd "), std::string::npos)
                    << "memory that holds plaintext may be dumped:" << f;
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer makes locking memory do nothing
                if (c.locked && granted) {
                    EXPECT_NE(f.find(" lo "), std::string::npos)
                        << "memory that holds plaintext is not locked, where the run may lock it:"
                        << f;
                }
#endif
            }
            std::cout << c.name << ", " << kernelname(k) << ": " << flags.size()
                      << " mappings hold plaintext\n";
        }
    }
}

// Guards against the tables that the plan's builder makes on the thread's
// stack from the key, wiped too little or not at all: a run waiting in its
// block loop, long after the plan was built, holds none of them but in
// memory kept out of dumps and locked, as the plan itself is.
TEST(Secrets, WhatTheKeyDerivesOnTheWayToThePlanIsWipedOrKeptOutOfDumps) {
    if (const std::string why = nolook(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = markedtext(2000000); // pages of 100 x 100
    const std::string enc = encryptrun(plain, pwline);
    line code;
    keyfrom(code, faultpw);
    const keyderived k = keyderivedof(code, 100, 100);
    if (k.route.all.empty()) {
        std::cout << "the kernels of this processor build no route: its colouring is not looked "
                     "for\n";
    }
    needles all = k.maps;
    for (const std::string& r : k.route.all) {
        all.add(r);
    }
    const std::size_t maps = k.maps.all.size();
    cpu_set_t every;
    ASSERT_EQ(sched_getaffinity(0, sizeof every, &every), 0);
    const cpu_set_t two = twoprocessors(every);
    for (const bool encside : {true, false}) {
        SCOPED_TRACE(encside ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", encside ? plain : enc);
        std::vector<std::string> held; // the mappings that hold any, with what
        std::vector<std::string> unmarked;
        auto look = [&](int mem, const std::vector<mapping>& mappings) {
            for (const mapping& m : mappings) {
                std::vector<bool> here(all.all.size(), false);
                if (mem < 0 || !runsown(m) || holds(mem, m, all, here) == 0) {
                    continue;
                }
                int inmaps = 0;
                int inroute = 0;
                for (std::size_t n = 0; n < here.size(); n++) {
                    if (here[n]) {
                        (n < maps ? inmaps : inroute)++;
                    }
                }
                const std::string what = (m.name.empty() ? "anonymous memory" : m.name) + ": " +
                                         std::to_string(inmaps) + " rows of the maps of places, " +
                                         std::to_string(inroute) + " of the route,";
                held.push_back(what + m.flags);
                bool marked = m.flags.find(" dd ") != std::string::npos;
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer makes locking memory do nothing
                marked = marked && m.flags.find(" lo ") != std::string::npos;
#endif
                if (!marked) {
                    unmarked.push_back(what + m.flags);
                }
            }
        };
        sched_setaffinity(0, sizeof two, &two);
        const heldrun h = runheld(s, encside ? encryptbin() : decryptbin(), -1, look);
        sched_setaffinity(0, sizeof every, &every);
        EXPECT_EQ(h.r.status, 0) << h.r.err;
        ASSERT_TRUE(h.filled) << "the run did not fill half its dst, a pipe of " << h.capacity
                              << " bytes";
        if (h.memerr != 0) {
            GTEST_SKIP() << "the memory of the run cannot be read: " << std::strerror(h.memerr);
        }
        for (const std::string& u : unmarked) {
            ADD_FAILURE() << "memory that may be dumped or swapped holds what the key derives: "
                          << u;
        }
        for (const std::string& w : held) {
            std::cout << (encside ? "encrypt, " : "decrypt, ") << w << "\n";
        }
    }
}

} // namespace
