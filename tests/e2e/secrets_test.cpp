// The user's files and secrets on the common mistakes: an existing dst left
// as it was by every failure before the run commits to writing it, a new dst
// made with the permission bits of src, nothing behind the password line
// taken from standard input, and a run that cannot be dumped while it holds
// the key. The end of a run at the prompt on a terminal is in terminal_test.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "run.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

// The bytes of a dst that exists before the run: longer than some outputs.
const std::string olddst = randstring(30000, 77);

// The permission bits of a file, with the setuid, setgid and sticky bits.
unsigned modeof(const scratch& s, const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
    return static_cast<unsigned>(st.st_mode) & 07777U;
}

// A failure before the run commits, with what it prints and what it leaves
// in a dst that the run creates.
struct early {
    const char* name;
    bool enc;
    std::string src;
    std::string input;
    std::string out;
    std::string newdst; // what a dst that did not exist holds afterwards
};

TEST(ExistingDst, EveryFailureBeforeTheCommitLeavesItAsItWas) {
    const std::string plain = randstring(300, 1);
    const std::string enc = encryptrun(plain, pw);
    const std::string start = startup(300, 27, 12, 300);
    const std::string toolong = std::string(101, 'x') + "\n";
    // clang-format off
    const early cases[] = {
        {.name = "encrypt, src too small", .enc = true, .src = randstring(199, 2), .input = pw,
         .out = "The input file size is 199\n" + msgline(msg_toosmall), .newdst = ""},
        {.name = "encrypt, password too long", .enc = true, .src = plain, .input = toolong,
         .out = start + msg_prompt + "\n" + msgline(msg_toolong), .newdst = "2,27,12,"},
        {.name = "encrypt, end of input at the prompt", .enc = true, .src = plain, .input = "",
         .out = start + msg_prompt + "\n" + msgline(msg_nopassword), .newdst = "2,27,12,"},
        {.name = "decrypt, damaged header", .enc = false, .src = "2,1,9,", .input = pw,
         .out = msgline(msg_badheader), .newdst = ""},
        {.name = "decrypt, other version", .enc = false, .src = "1,24,9,", .input = pw,
         .out = msgline(msg_version), .newdst = ""},
        {.name = "decrypt, arguments swapped: a plain file as src", .enc = false, .src = plain,
         .input = pw, .out = msgline(msg_version), .newdst = ""},
        {.name = "decrypt, password too long", .enc = false, .src = enc, .input = toolong,
         .out = std::string(msg_prompt) + "\n" + msgline(msg_toolong), .newdst = ""},
        {.name = "decrypt, end of input at the prompt", .enc = false, .src = enc, .input = "",
         .out = std::string(msg_prompt) + "\n" + msgline(msg_nopassword), .newdst = ""},
    };
    // clang-format on
    for (const early& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prog = c.enc ? encryptbin() : decryptbin();
        {
            scratch s;
            s.put("a", c.src);
            s.put("b", olddst);
            ASSERT_EQ(chmod(s.path("b").c_str(), 0604), 0);
            runresult r = runprog(prog, {"a", "b"}, c.input, s.dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(s.get("b") == olddst) << "the existing dst changed";
            EXPECT_EQ(modeof(s, "b"), 0604U);
        }
        {
            scratch s;
            s.put("a", c.src);
            runresult r = runprog(prog, {"a", "b"}, c.input, s.dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            ASSERT_TRUE(s.exists("b"));
            EXPECT_EQ(s.get("b"), c.newdst);
        }
    }
}

TEST(ExistingDst, ASuccessfulRunReplacesItWhole) {
    // Outputs shorter and longer than the old dst, so that no old byte stays behind.
    for (std::size_t size : {std::size_t{300}, std::size_t{60000}}) {
        SCOPED_TRACE(size);
        const std::string plain = randstring(size, 3);
        scratch s;
        s.put("a", plain);
        s.put("b", olddst);
        s.put("c", olddst);
        ASSERT_EQ(chmod(s.path("b").c_str(), 0604), 0);
        runresult e = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_TRUE(parsefile(s.get("b")).ok) << "the encrypted file holds more than its records";
        EXPECT_EQ(modeof(s, "b"), 0604U);
        runresult d = runprog(decryptbin(), {"b", "c"}, pw, s.dir);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(s.get("c") == plain);
    }
}

// Guards against a new dst that takes more of src's mode than its permission
// bits, or takes them without the process's mask.
TEST(NewDst, TakesThePermissionBitsOfSrcLessTheUmask) {
    if (windowsprograms()) {
        GTEST_SKIP() << "Windows files have no permission bits but read-only (see the platform "
                        "layer's tests)";
    }
    struct modecase {
        unsigned srcmode;
        unsigned mask;
        unsigned want;
    };
    const modecase cases[] = {
        {.srcmode = 0600, .mask = 022, .want = 0600},
        {.srcmode = 0644, .mask = 022, .want = 0644},
        {.srcmode = 0640, .mask = 022, .want = 0640},
        {.srcmode = 0644, .mask = 077, .want = 0600},
        {.srcmode = 0666, .mask = 002, .want = 0664},
        // A copy is not a program that runs as src's owner or group, nor a
        // folder's entry that only its owner may remove.
        {.srcmode = 04755, .mask = 022, .want = 0755},
        {.srcmode = 02750, .mask = 022, .want = 0750},
        {.srcmode = 01644, .mask = 022, .want = 0644},
        {.srcmode = 07777, .mask = 0, .want = 0777},
    };
    const std::string plain = randstring(500, 4);
    for (const modecase& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcmode) + " under umask " + std::to_string(c.mask));
        scratch s;
        s.put("a", plain);
        ASSERT_EQ(chmod(s.path("a").c_str(), c.srcmode), 0);
        mode_t before = umask(c.mask);
        runresult e = runprog(encryptbin(), {"a", "b"}, pw, s.dir);
        // Through encrypt and back through decrypt, each dst made from its src.
        runresult d = runprog(decryptbin(), {"b", "c"}, pw, s.dir);
        umask(before);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(modeof(s, "b"), c.want) << "encrypted copy";
        EXPECT_EQ(modeof(s, "c"), c.want) << "restored file";
        EXPECT_TRUE(s.get("c") == plain);
    }
}

// Guards against a buffered standard input, which would take bytes behind the
// password line from a pipe that the next command reads on, and against a
// run that ends in the dialogue taking the rest of a pipe with it: only a
// terminal's typed keys are thrown away there.
TEST(StandardInput, NothingBehindThePasswordLineIsTaken) {
    const std::string plain = randstring(500, 5);
    const std::string enc = encryptrun(plain, pw);
    const std::string rest = "REST of the input\n";
    struct pipecase {
        const char* name;
        std::string input;
        std::string left; // what the next command reads
        int status;       // the program's
    };
    const pipecase cases[] = {
        {.name = "password accepted", .input = pw + rest, .left = rest, .status = 0},
        {.name = "password too long",
         .input = std::string(101, 'A') + "tail of the line\n" + rest,
         .left = "tail of the line\n" + rest,
         .status = 1},
    };
    for (const pipecase& c : cases) {
        for (bool encside : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (encside ? ", encrypt" : ", decrypt"));
            scratch s;
            s.put("a", encside ? plain : enc);
            runresult r = runprog("/bin/sh",
                                  {"-c", "\"$0\" a b > log; echo $? > status; cat",
                                   encside ? encryptbin() : decryptbin()},
                                  c.input, s.dir);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.left);
            EXPECT_EQ(s.get("status"), std::to_string(c.status) + "\n");
            if (c.status == 0) {
                EXPECT_NE(s.get("log").find("Finished block number 1"), std::string::npos);
            }
        }
    }
}

// Reads a file of /proc whole; empty when it cannot be read.
std::string readproc(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The user that the runs at the prompt take as well when the suite runs as
// root, whom the rights of root do not follow: nobody.
constexpr int nobody = 65534;

// The VmFlags line (with a space at each end) of the mapping in smaps that
// holds addr, or "" when none does.
std::string flagsat(const std::string& smaps, unsigned long addr) {
    std::istringstream lines(smaps);
    bool inside = false;
    for (std::string l; std::getline(lines, l);) {
        unsigned long from = 0;
        unsigned long to = 0;
        char dash = 0;
        std::istringstream head(l);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= addr && addr < to;
        } else if (inside && l.rfind("VmFlags:", 0) == 0) {
            return " " + l.substr(8) + " ";
        }
    }
    return "";
}

// Where the running program pid holds its key line: main's key line among the
// program's symbols (nm), where the system loaded the program (its maps).
// 0 when either cannot be found.
unsigned long keyaddress(pid_t pid, const std::string& maps) {
    std::error_code ec;
    const std::string exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    unsigned long base = 0;
    std::istringstream lines(maps);
    for (std::string l; base == 0 && std::getline(lines, l);) {
        if (l.size() > exe.size() && l.compare(l.size() - exe.size(), exe.size(), exe) == 0) {
            base = std::stoul(l, nullptr, 16);
        }
    }
    unsigned long value = 0;
    if (FILE* nm = popen(("nm -- '" + exe + "' 2>/dev/null").c_str(), "r")) {
        char l[512];
        while (std::fgets(l, sizeof l, nm) != nullptr) {
            if (std::strstr(l, " _ZZ4mainE4code\n") != nullptr) {
                value = std::strtoul(l, nullptr, 16);
            }
        }
        pclose(nm);
    }
    if (base == 0 || value == 0) {
        return 0;
    }
    return value >= base ? value : base + value; // a program loaded anywhere gives offsets
}

// Whether a process of the given user reads a byte of the file at path: a
// child takes the user's ids and tries.
bool readableas(int user, const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!becomeuser(user)) {
            _exit(2);
        }
        int fd = open(path.c_str(), O_RDONLY);
        char c = 0;
        _exit(fd >= 0 && read(fd, &c, 1) == 1 ? 0 : 1);
    }
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) != 2) << "the child could not become " << user;
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// Guards against a run at the prompt that a core dump or another process of
// its user could take the key from: no core dump may be written, another
// process of the user reads neither its maps nor its environment, and the
// mapping that holds the key line is kept out of dumps (and locked, where the
// run may lock memory). As root, which reads every process, the program runs
// once more as nobody, whose other process is then the one that tries.
TEST(Secrets, ARunAtThePromptCannotBeDumpedAndGuardsItsKey) {
    if (windowsprograms()) {
        GTEST_SKIP() << "core dump limits and /proc are POSIX's; a Windows run turns off the crash "
                        "reports of Windows Error Reporting and locks its key in memory instead";
    }
    const bool root = geteuid() == 0;
    bool wrapped = false;
    for (bool encside : {true, false}) {
        for (int user : root ? std::vector<int>{-1, nobody} : std::vector<int>{-1}) {
            SCOPED_TRACE(std::string(encside ? "encrypt" : "decrypt") +
                         (user < 0 ? ", as the suite's user" : ", as nobody"));
            scratch s;
            s.put("a", encside ? randstring(500, 6) : encryptrun(randstring(500, 6), pw));
            std::string prog = encside ? encryptbin() : decryptbin();
            if (user >= 0) {
                // The program and the files where nobody reaches them.
                ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
                ASSERT_EQ(chmod(s.path("a").c_str(), 0644), 0);
                prog = reachablecopy(prog, s.dir, "prog");
            }
            std::string limits;
            std::string smaps;
            std::string environ;
            unsigned long key = 0;
            bool ownexe = false; // the process runs the program itself, not a wrapper of it
            bool othermaps = false;
            bool otherenviron = false;
            runopts o;
            o.when = msg_prompt;
            o.holdinput = true;
            o.asuser = user;
            o.act = [&](pid_t pid) {
                const std::string proc = "/proc/" + std::to_string(pid);
                limits = readproc(proc + "/limits");
                smaps = readproc(proc + "/smaps");
                environ = readproc(proc + "/environ");
                std::error_code ec;
                ownexe = std::filesystem::equivalent(proc + "/exe", prog, ec);
                // The maps of an emulator's process are its own, and may not
                // even fit the addresses of this one (qemu-user on 64 bits
                // for a 32-bit test).
                if (ownexe) {
                    key = keyaddress(pid, readproc(proc + "/maps"));
                }
                if (user >= 0) {
                    othermaps = readableas(user, proc + "/maps");
                    otherenviron = readableas(user, proc + "/environ");
                }
            };
            runresult r = runprog(prog, {"a", "b"}, pw, s.dir, o);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string label = "Max core file size";
            std::size_t core = limits.find(label);
            ASSERT_NE(core, std::string::npos) << limits;
            std::istringstream fields(limits.substr(core + label.size()));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            EXPECT_EQ(soft, "0") << "a core dump of the run could be written";
            EXPECT_EQ(hard, "0");
            if (!root) {
                // Only a process of the same user that may dump reads another's
                // maps and environment: that this one cannot is the check, and
                // the flags of its mappings stay out of its sight.
                EXPECT_EQ(smaps, "") << "the maps of the run could be read";
                EXPECT_EQ(environ, "") << "the environment of the run could be read";
                continue;
            }
            if (user >= 0) {
                EXPECT_FALSE(othermaps) << "another process of the user read the run's maps";
                EXPECT_FALSE(otherenviron) << "another process of the user read its environment";
            }
            if (!ownexe) {
                // An emulator or a wrapper runs the program: its symbols say
                // nothing of where the process keeps the key.
                wrapped = true;
                continue;
            }
            ASSERT_NE(key, 0UL) << "the key line's place in the program was not found (nm)";
            const std::string flags = flagsat(smaps, key);
            ASSERT_NE(flags, "") << "no mapping holds the key line";
            EXPECT_NE(flags.find(" dd "), std::string::npos) << "the key line may be dumped";
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer makes locking memory do nothing
            if (user < 0) {
                EXPECT_NE(flags.find(" lo "), std::string::npos)
                    << "root may lock memory, and the key's page is not locked";
            }
#endif
        }
    }
    if (wrapped) {
        GTEST_SKIP() << "the programs run under a wrapper or an emulator, whose process does not "
                        "show where the program keeps its key: its mapping's flags were not "
                        "checked (the rest was)";
    }
}

} // namespace
