// The room that a run reserves on the disk for dst once it has committed to
// writing it: a reservation that the system refuses changes nothing of the
// run; the room past the bytes written is given back on every end of a run
// that the program reaches, well or not; and while the run writes, dst's
// size and bytes are only those written so far. tmpfs, where reserving
// costs more than it saves, gets no room reserved.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "run/messages.h"
#include "seam.h"

namespace {

const std::string pwline = faultpw + "\n";

// The kind of file system of tmpfs in statfs's f_type.
constexpr long tmpfsmagic = 0x01021994;

// Whether the folder dir is on tmpfs.
bool ontmpfs(const std::string& dir) {
    struct statfs fs {};
    return statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == tmpfsmagic;
}

// Why the programs reserve no room past dst's end in the folder dir, or ""
// when they do: a scratch file there is given room for 1 MiB past its end of
// 0 bytes.
std::string noroomin(const std::string& dir) {
    if (windowsprograms()) {
        return "the Windows programs reserve no room for dst";
    }
    if (ontmpfs(dir)) {
        return dir + " is on tmpfs, where the programs reserve no room for dst";
    }
    const std::string probe = dir + "/room-probe";
    const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) {
        return "no scratch file in " + dir + ": " + std::strerror(errno);
    }
    std::string why;
    struct stat st {};
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) != 0) {
        why = "the file system of " + dir +
              " reserves no room past a file's end (fallocate: " + std::strerror(errno) + ")";
    } else if (fstat(fd, &st) != 0 || st.st_blocks * 512 < (1 << 20)) {
        why = "the file system of " + dir + " does not count the room it reserves in st_blocks";
    }
    close(fd);
    unlink(probe.c_str());
    return why;
}

// The bytes of the disk that the file at path holds past its size rounded up
// to whole blocks of its file system, less one block that a file system may
// keep for its own records of the file: more than 0 means room reserved
// past its end was kept.
long long roompastend(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return 0;
    }
    const long long block = st.st_blksize;
    const long long used = (st.st_size + block - 1) / block * block;
    return static_cast<long long>(st.st_blocks) * 512 - used - block;
}

// A file of 100 full pages of 100 x 100 (no filler: every run of encrypt
// writes the same bytes), and one of 99 full pages and a page of one byte,
// for which decrypt reserves a page more than it restores.
const std::string encplain = awkwardbytes(1000000, 31);
const std::string encwhole = encryptwith(encplain, 100, 100);
const std::string decplain = awkwardbytes(990001, 32);
const std::string decsrc = encryptwith(decplain, 100, 100);
constexpr std::size_t head = 10;   // "2,100,100,"
constexpr std::size_t rec = 10006; // "10000," and the page

// What encrypt shows before its blocks, and for its first n blocks, on
// encplain.
std::string encshown(std::size_t n) {
    const parsed p = parsefile(encwhole);
    std::string s = startup(1000000, 100, 100, 10000) + dialogue();
    for (std::size_t k = 0; k < n && k < p.records.size(); k++) {
        s += display(p.records[k].page, 100, 100) + progress(static_cast<long long>(k) + 1);
    }
    return s;
}

// Guards against a reservation that the system refuses ending the run, saying
// so, or changing what it writes: on a file system without it and on a disk
// short of room, both programs, into a new dst and one with bytes, show what
// they show without the fault, end with status 0 and write dst whole.
TEST(Room, ARefusedReservationChangesNothing) {
    const std::string why = noshim();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    struct side {
        const char* name;
        std::string prog;
        std::string src;
        std::string out;
        std::string dst;
    };
    const side sides[] = {
        {"encrypt", encryptbin(), encplain, encshown(100), encwhole},
        {"decrypt", decryptbin(), decsrc, dialogue() + progressupto(100), decplain},
    };
    struct refusal {
        int err; // 0: none
        const char* name;
    };
    const refusal refusals[] = {
        {0, "no refusal"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {ENOSPC, "ENOSPC"}, {ENOSYS, "ENOSYS"},
        {EIO, "EIO"},
    };
    for (const side& c : sides) {
        for (const refusal& f : refusals) {
            const int err = f.err;
            for (bool filled : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + f.name +
                             (filled ? ", dst with bytes" : ", new dst"));
                scratch s;
                s.put("a", c.src);
                if (filled) {
                    s.put("b", "the old bytes of dst");
                }
                runresult r;
                if (err != 0) {
                    failing shim("PAGECRYPT_FAIL_FALLOCATE", std::to_string(err));
                    r = runprog(c.prog, {"a", "b"}, pwline, s.dir);
                } else {
                    r = runprog(c.prog, {"a", "b"}, pwline, s.dir);
                }
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out == c.out) << "shown: " << r.out.substr(0, 300);
                EXPECT_TRUE(s.get("b") == c.dst) << "dst holds " << s.get("b").size() << " bytes";
                EXPECT_TRUE(s.get("a") == c.src) << "src changed";
            }
        }
    }
}

// How src is changed at the prompt: cut to so many bytes, or left as it is.
constexpr std::size_t nocut = static_cast<std::size_t>(-1);

struct endcase {
    const char* name;
    bool encrypt;
    std::string src;
    std::string input;
    const char* failvar; // a failshim variable, or null
    std::string failvalue;
    std::size_t cut; // src's size once cut at the prompt, or nocut
    int status;
    std::string out; // the console, or its start where the run ends on a refused write
    std::string err;
    std::string dst;      // dst, or its start where the run ends on a refused write
    std::string old = ""; // dst's bytes before the run; "" for a new dst
};

// Guards against room left reserved past dst's end when a run ends, well or
// not: every room reserved for the whole of dst, of which a failing run
// writes only part, and decrypt's room for a page more than its last one,
// must be given back; and a run that ends before it commits to writing dst
// (no password) reserves nothing there. The write refused is the third of
// dst's writes.
TEST(Room, NoRoomIsLeftPastDstsEndWhereverTheRunEnds) {
    scratch probe;
    const std::string why = noroomin(probe.dir);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string damaged = decsrc;
    damaged[head + 49 * rec] = 'x'; // the count of record 50
    const std::string wrongpw = "wrong horse battery\n";
    const std::string changed = std::string("a: ") + msg_srcchanged + "\n";
    const std::string decfirst49 = decplain.substr(0, 490000);
    const std::string nopw = msg_prompt + std::string("\n") + msgline(msg_nopassword);
    const std::string old(300000, 'o');
    // clang-format off
    const endcase cases[] = {
        {"encrypt, a whole run", true, encplain, pwline, nullptr, "", nocut, 0,
         encshown(100), "", encwhole},
        {"decrypt, a whole run", false, decsrc, pwline, nullptr, "", nocut, 0,
         dialogue() + progressupto(100), "", decplain},
        {"decrypt, a wrong password", false, decsrc, wrongpw, nullptr, "", nocut, 0,
         dialogue() + progressupto(100), "", ""},
        {"decrypt, record 50 damaged", false, damaged, pwline, nullptr, "", nocut, 1,
         dialogue() + progressupto(49) + msgline(msg_badcount), "", decfirst49},
        {"decrypt, cut inside record 50", false, decsrc.substr(0, head + 49 * rec + 500), pwline,
         nullptr, "", nocut, 1, dialogue() + progressupto(49) + msgline(msg_truncated), "",
         decfirst49},
        {"encrypt, src cut at the prompt to 50 pages", true, encplain, pwline, nullptr, "", 500000,
         1, encshown(50), changed, encwhole.substr(0, head + 50 * rec)},
        {"decrypt, src cut at the prompt inside record 50", false, decsrc, pwline, nullptr, "",
         head + 49 * rec + 500, 1, dialogue() + progressupto(49), changed, decfirst49},
        {"encrypt, a write of dst refused", true, encplain, pwline, "PAGECRYPT_FAIL_WRITE", "4,3,5",
         nocut, 255, encshown(100), "b: Input/output error\n", encwhole},
        {"decrypt, a write of dst refused", false, decsrc, pwline, "PAGECRYPT_FAIL_WRITE", "4,3,28",
         nocut, 255, dialogue() + progressupto(100), "b: No space left on device\n", decplain},
        {"encrypt, no password, dst with bytes", true, encplain, "", nullptr, "", nocut, 1,
         startup(1000000, 100, 100, 10000) + nopw, "", old, old},
        {"decrypt, no password, dst with bytes", false, decsrc, "", nullptr, "", nocut, 1, nopw,
         "", old, old},
    };
    // clang-format on
    for (const endcase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failvar != nullptr && !noshim().empty()) {
            std::printf("skipped: %s\n", noshim().c_str());
            continue;
        }
        scratch s;
        s.put("a", c.src);
        if (!c.old.empty()) {
            s.put("b", c.old);
        }
        runopts o;
        if (c.cut != nocut) {
            o.when = msg_prompt;
            o.holdinput = true; // the password comes only once src is cut
            o.act = [&](pid_t) { std::filesystem::resize_file(s.path("a"), c.cut); };
        }
        runresult r;
        if (c.failvar != nullptr) {
            // Held to one processor, the run has one worker, and so writes dst
            // in the same writes every time: with more, the writer may take
            // the batches done behind the first in one write, and the run
            // then ends before its third.
            o.cpus = {sched_getcpu()};
            failing shim(c.failvar, c.failvalue);
            r = runprog(c.encrypt ? encryptbin() : decryptbin(), {"a", "b"}, c.input, s.dir, o);
        } else {
            r = runprog(c.encrypt ? encryptbin() : decryptbin(), {"a", "b"}, c.input, s.dir, o);
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string dst = s.get("b");
        if (c.status == 255) {
            // A prefix of both, ended before the end.
            EXPECT_TRUE(c.out.compare(0, r.out.size(), r.out) == 0) << "shown: " << r.out;
            EXPECT_LT(dst.size(), c.dst.size());
            EXPECT_TRUE(c.dst.compare(0, dst.size(), dst) == 0) << "dst is not a prefix";
        } else if (c.input == wrongpw) {
            EXPECT_TRUE(r.out == c.out) << "shown: " << r.out;
            EXPECT_EQ(dst.size(), decplain.size());
            EXPECT_FALSE(dst == decplain);
        } else {
            EXPECT_TRUE(r.out == c.out) << "shown: " << r.out.substr(0, 300);
            EXPECT_TRUE(dst == c.dst) << "dst holds " << dst.size() << " bytes";
        }
        EXPECT_LE(roompastend(s.path("b")), 0) << "room kept past dst's end of " << dst.size();
    }
}

// Why /dev/shm is not a folder of tmpfs that the test can write, or "".
std::string notmpfs() {
    if (!ontmpfs("/dev/shm")) {
        return "/dev/shm is no tmpfs here";
    }
    return access("/dev/shm", W_OK) == 0 ? "" : "/dev/shm cannot be written here";
}

// Guards against a reservation that moves dst's end or its bytes ahead of
// what is written (a reservation that is not kept past the end, or a dst
// set to its size first), against room that is not reserved for the whole
// of dst where the file system reserves it, and against room reserved on
// tmpfs: both programs are held in their block loops by a console pipe of
// 4 KiB that is not read, and dst is looked at there. It holds a prefix of
// what a whole run writes, short of it; on the disk, room for the whole of
// dst; on tmpfs (and where the file system reserves none), none past what
// is written. Each run then ends well, with no room left past dst's end.
TEST(Room, DstGrowsOnlyAsItsBytesAreWritten) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the Windows programs reserve no room for dst";
    }
    // 10,000,000 bytes: 1,000 pages of 100 x 100. Held at block 5's progress
    // message, encrypt has written some 70 blocks at most (its page displays
    // fill the pipe), decrypt some 500 (150 progress messages in the pipe and
    // its slots).
    const std::string plain = awkwardbytes(10000000, 33);
    const std::string enc = encryptwith(plain, 100, 100);
    struct side {
        const char* name;
        std::string prog;
        std::string src;
        std::string whole;
    };
    const side sides[] = {{"encrypt", encryptbin(), plain, enc},
                          {"decrypt", decryptbin(), enc, plain}};
    const std::string tmpfswhy = notmpfs();
    for (bool intmpfs : {false, true}) {
        for (const side& c : sides) {
            SCOPED_TRACE(std::string(c.name) + (intmpfs ? ", on tmpfs" : ", in the test's folder"));
            if (intmpfs && !tmpfswhy.empty()) {
                std::printf("skipped on tmpfs: %s\n", tmpfswhy.c_str());
                continue;
            }
            // On tmpfs, a scratch folder in /dev/shm.
            const scratch s = intmpfs ? scratch("/dev/shm") : scratch();
            ASSERT_FALSE(s.dir.empty());
            const std::string noroom = intmpfs ? "" : noroomin(s.dir);
            s.put("a", c.src);
            const std::string b = s.path("b");
            bool looked = false;
            runopts o;
            o.when = progress(5);
            o.outpipe = 4096;
            o.outchunk = 64;
            o.act = [&](pid_t) {
                looked = true;
                // decrypt's threads may still write while the test reads: dst
                // is looked at before and after its bytes are read.
                struct stat st {};
                ASSERT_EQ(stat(b.c_str(), &st), 0);
                const std::string now = s.get("b");
                EXPECT_LE(static_cast<std::size_t>(st.st_size), now.size());
                ASSERT_EQ(stat(b.c_str(), &st), 0);
                EXPECT_LE(now.size(), static_cast<std::size_t>(st.st_size));
                EXPECT_GE(now.size(), 5 * 10000U);
                EXPECT_LT(static_cast<std::size_t>(st.st_size), c.whole.size() / 2);
                EXPECT_TRUE(c.whole.compare(0, now.size(), now) == 0) << "dst is not a prefix";
                const long long room = static_cast<long long>(st.st_blocks) * 512;
                if (intmpfs || !noroom.empty()) {
                    EXPECT_LE(roompastend(b), 0) << "room reserved where none is: " << room;
                } else {
                    EXPECT_GE(room, static_cast<long long>(c.whole.size()) - st.st_blksize)
                        << "no room reserved for the whole of dst";
                }
            };
            runresult r = runprog(c.prog, {"a", "b"}, pwline, s.dir, o);
            EXPECT_TRUE(looked) << "the run was not held";
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string after = s.get("b");
            EXPECT_TRUE(after == c.whole) << "dst holds " << after.size() << " bytes";
            EXPECT_LE(roompastend(b), 0);
        }
    }
}

} // namespace
