// The secrets of a run: a run at the prompt that cannot be dumped, whose maps
// and environment no other process of its user reads, and whose key line is
// kept out of dumps. The end of a run at the prompt on a terminal is in
// terminal_test.cpp; the key tables under a small memory limit are in
// tests/fault/guard_test.cpp (Limits), and the key line wiped on every way a
// run ends in tests/unit/ends_test.cpp.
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
            // Built by appending: GCC 12 sees an overlapping copy in the
            // operator+ chain here where there is none (-Wrestrict).
            std::string flags = " ";
            flags.append(l, 8).push_back(' ');
            return flags;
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
