// The memory that holds plaintext while a run is in its block loop is kept out
// of core dumps, and locked where the limit on locked memory allows it. A run
// is held in its block loop by a dst that is a named pipe read no further,
// and every mapping of its memory found to hold bytes of the plaintext is
// looked at in its smaps.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

#include "fault.h"
#include "run.h"
#include "run/messages.h"

namespace {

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

// Reads a file of /proc whole; empty when it cannot be read.
std::string readproc(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A mapping of a process: where it lies, and its flags from smaps.
struct mapping {
    unsigned long from;
    unsigned long to;
    bool readable;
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
            maps.push_back({from, to, modes.find('r') == 0, ""});
        } else if (!maps.empty() && l.rfind("VmFlags:", 0) == 0) {
            std::string& f = maps.back().flags;
            f.assign(1, ' ');
            f.append(l, 8, std::string::npos);
            f.push_back(' ');
        }
    }
    return maps;
}

// Whether the memory of the process pid that m covers holds the marker, read
// through /proc/pid/mem.
bool holdsmarker(int mem, const mapping& m) {
    constexpr std::size_t piece = 1 << 20;
    std::string buf(piece + marker.size(), '\0');
    std::size_t kept = 0; // bytes of the piece before carried over
    for (unsigned long at = m.from; at < m.to; at += piece) {
        const std::size_t want = m.to - at < piece ? m.to - at : piece;
        const ssize_t n = pread(mem, buf.data() + kept, want, static_cast<off_t>(at));
        if (n <= 0) {
            return false;
        }
        const std::size_t have = kept + static_cast<std::size_t>(n);
        if (std::string_view(buf.data(), have).find(marker) != std::string_view::npos) {
            return true;
        }
        kept = have < marker.size() ? have : marker.size();
        std::memmove(buf.data(), buf.data() + have - kept, kept);
    }
    return false;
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
// core dumps and out of swap: only the key tables and the key line marked.
TEST(Secrets, ThePlaintextOfTheBlockLoopIsKeptOutOfDumps) {
    if (windowsprograms()) {
        GTEST_SKIP() << "/proc and the marks of mappings are Linux's";
    }
    if (qemuprograms()) {
        GTEST_SKIP() << "under qemu-user the program's memory lies in mappings of the emulator, "
                        "which marks them as it does its own";
    }
    if (!machineroot()) {
        GTEST_SKIP() << "a run keeps its memory and its maps from the other processes of its "
                        "user: only root reads them";
    }
    const std::string plain = markedtext(2000000);
    const std::string enc = encryptrun(plain, pwline);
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
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, held = 0; cpu < CPU_SETSIZE && held < 2; cpu++) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            held++;
        }
    }
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &before), 0);
    for (const markcase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("a", c.encside ? plain : enc);
        std::string prog = c.encside ? encryptbin() : decryptbin();
        // The program and the files where nobody reaches them, whatever
        // folder the checkout lies in.
        ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
        ASSERT_EQ(chmod(s.path("a").c_str(), 0644), 0);
        std::filesystem::copy_file(prog, s.path("prog"));
        ASSERT_EQ(chmod(s.path("prog").c_str(), 0755), 0);
        prog = s.path("prog");
        ASSERT_EQ(mkfifo(s.path("d").c_str(), 0666), 0);
        ASSERT_EQ(chmod(s.path("d").c_str(), 0666), 0);
        // Opened without waiting for the writer, and read only once the
        // mappings have been looked at.
        const int fifo = open(s.path("d").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifo, 0);
        int capacity = fcntl(fifo, F_GETPIPE_SZ);
        std::vector<std::string> flags; // of the mappings that hold plaintext
        bool filled = false;
        int memerr = 0; // why the run's memory could not be opened
        std::string dst;
        std::thread drain;
        runopts o;
        o.when = msg_prompt;
        o.asuser = c.user;
        o.act = [&](pid_t pid) {
            // The run writes its first batch of blocks, far more than the
            // pipe takes, and then waits to write the rest of it, with that
            // batch and those it has read since in its slots.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int queued = 0;
            while (std::chrono::steady_clock::now() < until) {
                if (ioctl(fifo, FIONREAD, &queued) == 0 && queued >= capacity / 2) {
                    filled = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string proc = "/proc/" + std::to_string(pid);
            const int mem = open((proc + "/mem").c_str(), O_RDONLY);
            memerr = mem < 0 ? errno : 0;
            for (const mapping& m : mappingsof(readproc(proc + "/smaps"))) {
                // The slots take some MiB; what is far larger is no memory
                // of the run's own, but the reserve of a sanitizer's shadow.
                const bool small = m.to - m.from <= (1UL << 30);
                if (mem >= 0 && m.readable && small && holdsmarker(mem, m)) {
                    flags.push_back(m.flags);
                }
            }
            if (mem >= 0) {
                close(mem);
            }
            drain = std::thread([&] {
                fcntl(fifo, F_SETFL, 0);
                char buf[65536];
                for (ssize_t n; (n = read(fifo, buf, sizeof buf)) > 0;) {
                    dst.append(buf, static_cast<std::size_t>(n));
                }
            });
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
        runresult r = runprog(prog, {"a", "d"}, pwline, s.dir, o);
        sched_setaffinity(0, sizeof all, &all);
        setrlimit(RLIMIT_MEMLOCK, &before);
        if (!granted) {
            std::cout << c.name << ": the hard limit on locked memory is lower, " << before.rlim_max
                      << " bytes; the lock is not checked\n";
        }
        if (drain.joinable()) {
            drain.join();
        }
        close(fifo);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(filled) << "the run did not fill half its dst, a pipe of " << capacity
                            << " bytes";
        if (!c.encside) {
            EXPECT_TRUE(dst == plain) << "dst is not src decrypted";
        }
        if (memerr != 0) {
            // Root without the right to trace others (a container's root,
            // most often) cannot read a process that may not be dumped.
            GTEST_SKIP() << "the memory of the run cannot be read: " << std::strerror(memerr);
        }
        ASSERT_FALSE(flags.empty()) << "no mapping of the run holds the plaintext";
        for (const std::string& f : flags) {
            EXPECT_NE(f.find(" dd "), std::string::npos)
                << "memory that holds plaintext may be dumped:" << f;
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer makes locking memory do nothing
            if (c.locked && granted) {
                EXPECT_NE(f.find(" lo "), std::string::npos)
                    << "memory that holds plaintext is not locked, where the run may lock it:" << f;
            }
#endif
        }
        std::cout << c.name << ": " << flags.size() << " mappings hold plaintext\n";
    }
}

} // namespace
