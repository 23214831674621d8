// The user's files and secrets on the common mistakes: an existing dst left
// as it was by every failure before the run commits to writing it, a new dst
// made with the permission bits of src, nothing behind the password line
// taken from standard input, and a run that cannot be dumped while it holds
// the key. The end of a run at the prompt on a terminal is in terminal_test.cpp.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "io/messages.h"
#include "run.h"
#include "testutil.h"

namespace {

const std::string pw = "correct horse battery\n";

// The bytes of a dst that exists before the run: longer than some outputs.
const std::string olddst = randstring(30000, 77);

std::string line(const char* msg) {
    return std::string(msg) + "\n";
}

// The permission bits of a file.
unsigned modeof(const scratch& s, const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
    return static_cast<unsigned>(st.st_mode) & 0777U;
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
         .out = "The input file size is 199\n" + line(msg_toosmall), .newdst = ""},
        {.name = "encrypt, password too long", .enc = true, .src = plain, .input = toolong,
         .out = start + msg_prompt + "\n" + line(msg_toolong), .newdst = "2,27,12,"},
        {.name = "encrypt, end of input at the prompt", .enc = true, .src = plain, .input = "",
         .out = start + msg_prompt + "\n" + line(msg_nopassword), .newdst = "2,27,12,"},
        {.name = "decrypt, damaged header", .enc = false, .src = "2,1,9,", .input = pw,
         .out = line(msg_badheader), .newdst = ""},
        {.name = "decrypt, other version", .enc = false, .src = "1,24,9,", .input = pw,
         .out = line(msg_version), .newdst = ""},
        {.name = "decrypt, arguments swapped: a plain file as src", .enc = false, .src = plain,
         .input = pw, .out = line(msg_version), .newdst = ""},
        {.name = "decrypt, password too long", .enc = false, .src = enc, .input = toolong,
         .out = std::string(msg_prompt) + "\n" + line(msg_toolong), .newdst = ""},
        {.name = "decrypt, end of input at the prompt", .enc = false, .src = enc, .input = "",
         .out = std::string(msg_prompt) + "\n" + line(msg_nopassword), .newdst = ""},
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
        {.srcmode = 0600, .mask = 022, .want = 0600}, {.srcmode = 0644, .mask = 022, .want = 0644},
        {.srcmode = 0640, .mask = 022, .want = 0640}, {.srcmode = 0644, .mask = 077, .want = 0600},
        {.srcmode = 0666, .mask = 002, .want = 0664},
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
// password line from a pipe that the next command reads on.
TEST(StandardInput, NothingBehindThePasswordLineIsTaken) {
    const std::string plain = randstring(500, 5);
    const std::string enc = encryptrun(plain, pw);
    for (bool encside : {true, false}) {
        SCOPED_TRACE(encside ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", encside ? plain : enc);
        runresult r = runprog(
            "/bin/sh", {"-c", "\"$0\" a b > log; cat", encside ? encryptbin() : decryptbin()},
            pw + "REST of the input\n", s.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "REST of the input\n");
        EXPECT_NE(s.get("log").find("Finished block number 1"), std::string::npos);
    }
}

// Reads a file of /proc whole; empty when it cannot be read.
std::string readproc(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Whether the process pid is an emulator of qemu-user running a program
// built for another processor: its executable is then qemu's own.
bool underqemu(pid_t pid) {
    std::error_code ec;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename().string().starts_with("qemu-");
}

TEST(Secrets, ARunAtThePromptCannotBeDumpedAndGuardsItsKey) {
    if (windowsprograms()) {
        GTEST_SKIP() << "core dump limits and /proc are POSIX's; a Windows run turns off the crash "
                        "reports of Windows Error Reporting and locks its key in memory instead";
    }
    bool skipmaps = false;
    for (bool encside : {true, false}) {
        SCOPED_TRACE(encside ? "encrypt" : "decrypt");
        scratch s;
        s.put("a", encside ? randstring(500, 6) : encryptrun(randstring(500, 6), pw));
        std::string limits;
        std::string smaps;
        bool emulated = false;
        runopts o;
        o.when = msg_prompt;
        o.holdinput = true;
        o.act = [&](pid_t pid) {
            emulated = underqemu(pid);
            limits = readproc("/proc/" + std::to_string(pid) + "/limits");
            smaps = readproc("/proc/" + std::to_string(pid) + "/smaps");
        };
        runresult r = runprog(encside ? encryptbin() : decryptbin(), {"a", "b"}, pw, s.dir, o);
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
        if (smaps.empty()) {
            // Only a process of the same user that may dump reads another's maps:
            // that this one cannot is the check.
            EXPECT_NE(geteuid(), 0U) << "the maps of the run could not be read as root";
            continue;
        }
        if (emulated) {
            // qemu-user passes mlock on but answers madvise(MADV_DONTDUMP)
            // without doing it, and marks memory of its own so: the key's page
            // cannot be told from the maps.
            skipmaps = true;
            continue;
        }
        // The key line's page is kept out of dumps, and locked where that succeeded.
        bool dd = false;
        bool lo = false;
        for (std::size_t at = smaps.find("VmFlags:"); at != std::string::npos;
             at = smaps.find("VmFlags:", at + 1)) {
            std::string flags = smaps.substr(at, smaps.find('\n', at) - at) + " ";
            if (flags.find(" dd ") != std::string::npos) {
                dd = true;
                lo = lo || flags.find(" lo ") != std::string::npos;
            }
        }
        EXPECT_TRUE(dd) << "no memory of the run is kept out of core dumps";
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer makes locking memory do nothing
        if (geteuid() == 0) {
            EXPECT_TRUE(lo) << "root may lock memory, and the key's page is not locked";
        }
#endif
    }
    if (skipmaps) {
        GTEST_SKIP() << "the core dump limits hold; the programs run under qemu-user, which "
                        "answers madvise(MADV_DONTDUMP) without doing it, so the key's page "
                        "cannot be found in the maps";
    }
}

} // namespace
