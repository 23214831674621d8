// Two files on two file systems that have the same file number are two files:
// a run between them goes on. Fresh tmpfs file systems number their files in
// order from the same start, so that the first file made on each of two has
// the same number; the test mounts them in a mount namespace of its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expect.h"
#include "fault.h"
#include "run.h"
#include "seam.h"

namespace {

const std::string pwline = faultpw + "\n";

// Writes text to the file at path; false when it cannot.
bool writeto(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Gives this process a mount namespace of its own, whose mounts no other
// process sees, and which ends with it: as root directly, else inside a user
// namespace of its own, where the user is root. Returns "" or why it cannot.
std::string ownmounts() {
    static std::string why = [] {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                return std::string("no mount namespace of its own for the test: ") +
                       std::strerror(errno);
            }
            if (!writeto("/proc/self/setgroups", "deny") ||
                !writeto("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !writeto("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
                return std::string("the user namespace of the test takes no map of its ids");
            }
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("the mounts of the test cannot be made its own: ") +
                   std::strerror(errno);
        }
        return std::string();
    }();
    return why;
}

// A fresh tmpfs file system on the folder dir, while this lives.
struct tmpfs {
    std::string dir;
    bool ok;
    explicit tmpfs(const std::string& d) : dir(d) {
        ok = mkdir(dir.c_str(), 0700) == 0 &&
             mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    }
    ~tmpfs() {
        umount2(dir.c_str(), MNT_DETACH);
    }
    tmpfs(const tmpfs&) = delete;
    tmpfs& operator=(const tmpfs&) = delete;
};

// The file number and device of the file at path, or zeros.
struct identity {
    ino_t ino;
    dev_t dev;
};
identity identityof(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return {0, 0};
    }
    return {st.st_ino, st.st_dev};
}

// Guards against a same-file decision on the file number alone: src on one
// tmpfs and dst on another with src's number, as the name leads there before
// the run and as the file opened (a new dst takes the number as it is made),
// are two files, and the run writes dst as any other.
TEST(SameFile, AFileNumberOnTwoFileSystemsIsTwoFiles) {
    if (windowsprograms()) {
        GTEST_SKIP() << "the Windows programs decide on what wine makes of the volumes and file "
                        "numbers, not on the mounts of Linux";
    }
    const std::string why = ownmounts();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string plain = awkwardbytes(30000, 94);
    const std::string enc = encryptrun(plain, pwline);
    const std::string old = "the old bytes of dst";
    for (bool encside : {true, false}) {
        for (bool held : {true, false}) {
            SCOPED_TRACE(std::string(encside ? "encrypt" : "decrypt") +
                         (held ? ", dst with bytes" : ", new dst"));
            scratch s;
            tmpfs x(s.path("x"));
            tmpfs y(s.path("y"));
            ASSERT_TRUE(x.ok && y.ok) << "a tmpfs cannot be mounted: " << std::strerror(errno);
            const std::string src = x.dir + "/a";
            const std::string dst = y.dir + "/b";
            s.put("x/a", encside ? plain : enc);
            if (held) {
                s.put("y/b", old);
                const identity a = identityof(src);
                const identity b = identityof(dst);
                ASSERT_EQ(a.ino, b.ino) << "the two tmpfs do not number their files alike";
                ASSERT_NE(a.dev, b.dev);
            }
            runresult r = runprog(encside ? encryptbin() : decryptbin(), {src, dst}, pwline, s.dir);
            EXPECT_EQ(r.status, 0) << r.out.substr(0, 300) << r.err;
            EXPECT_EQ(r.err, "");
            if (!held) {
                EXPECT_EQ(identityof(src).ino, identityof(dst).ino)
                    << "the new dst did not take src's number: the case shows nothing";
            }
            if (encside) {
                runresult back = runprog(decryptbin(), {dst, "c"}, pwline, s.dir);
                EXPECT_EQ(back.status, 0);
                EXPECT_TRUE(s.get("c") == plain) << "dst does not decrypt to src";
            } else {
                EXPECT_TRUE(s.get("y/b") == plain) << "dst is not src decrypted";
            }
        }
    }
}

} // namespace
