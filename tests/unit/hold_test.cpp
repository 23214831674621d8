// The status (kind, identity, size) and the hold of files open on
// descriptors, through the platform layer, and what the checks of a run make
// of a descriptor whose status cannot be taken: an error, never an answer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "run/files.h"
#include "run/messages.h"
#include "testutil.h"

namespace {

// A file with the given bytes, open for reading.
struct openfile {
    tempfile file;
    int fd = -1;
    filestatus st{}; // as the open took it
    explicit openfile(const std::string& bytes) {
        const outpiece piece{bytes.data(), bytes.size()};
        int err = 0;
        writepieces(file.fd(), &piece, 1, &err);
        fd = openread(utf8name(file.path).c_str(), &st, &err);
    }
    openfile(const openfile&) = delete;
    openfile& operator=(const openfile&) = delete;
    ~openfile() {
        closefile(fd);
    }
};

// A descriptor that nothing has opened, in this process or in the child of a
// death test, which runs it anew: no status can be taken of it.
constexpr int gone = 987;

// The device that takes every byte and holds none.
const char* nulldevice() {
#ifdef _WIN32
    return "NUL";
#else
    return "/dev/null";
#endif
}

TEST(Descriptors, OneFileOpenTwiceIsOneFile) {
    openfile a("same bytes");
    openfile b("same bytes");
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    int err = 0;
    int again = openwrite(utf8name(a.file.path).c_str(), 0600, &err);
    ASSERT_GE(again, 0);
    struct samecase {
        const char* name;
        int x;
        int y;
        bool same;
    };
    const samecase cases[] = {
        {"its own descriptor", a.fd, a.fd, true},
        {"opened again for writing", a.fd, again, true},
        {"another file with the same bytes", a.fd, b.fd, false},
        {"the file and standard output", a.fd, 1, false},
    };
    for (const samecase& c : cases) {
        SCOPED_TRACE(c.name);
        filestatus x{};
        filestatus y{};
        EXPECT_EQ(statusof(c.x, &x), 0);
        EXPECT_EQ(statusof(c.y, &y), 0);
        EXPECT_EQ(samefile(x, y), c.same);
    }
    EXPECT_EQ(statusat(again).size, 10);
    EXPECT_EQ(a.st.size, 10);
    closefile(again);
}

TEST(Descriptors, AFileIsHeldByOneDescriptorAtATime) {
    openfile a("bytes");
    int err = 0;
    const std::string name = utf8name(a.file.path);
    int first = openwrite(name.c_str(), 0600, &err);
    int second = openwrite(name.c_str(), 0600, &err);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(holdfile(first, statusat(first).kind), 0);
    EXPECT_EQ(holdfile(second, statusat(second).kind), EAGAIN);
    // The hold lies where no byte is: others still read the file.
    char buf[8] = {};
    EXPECT_EQ(readsome(a.fd, buf, sizeof buf, &err), 5);
    EXPECT_EQ(std::string(buf), "bytes");
    closefile(first);
    EXPECT_EQ(holdfile(second, statusat(second).kind), 0);
    closefile(second);

    // A device is written as it is by as many as write it.
    int x = openwrite(nulldevice(), 0600, &err);
    int y = openwrite(nulldevice(), 0600, &err);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    EXPECT_EQ(statusat(x).size, 0);
    EXPECT_EQ(holdfile(x, statusat(x).kind), 0);
    EXPECT_EQ(holdfile(y, statusat(y).kind), 0);
    closefile(x);
    closefile(y);
}

TEST(Descriptors, AStatusThatCannotBeTakenIsAnError) {
    openfile a("bytes");
    filestatus st = a.st;
    EXPECT_EQ(statusof(gone, &st), EBADF);
    // A regular file's lock on a descriptor that is not open is no answer
    // either, neither had nor refused.
    EXPECT_EQ(holdfile(gone, filekind::regular), EBADF);
    EXPECT_EQ(sharefile(gone, filekind::regular), EBADF);
}

TEST(DescriptorsDeathTest, ARunEndsWithTheNameAndTheSystemsText) {
#if defined(PAGECRYPT_UNDER_QEMU)
    // qemu-user cannot start a program of its target from within one, as
    // the threadsafe style does; the child of a fork runs the statement.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    const std::string text = std::string(" : ") + std::strerror(EBADF);
    // The checks that take a status anew, once src is shared and dst held,
    // and the share and the hold themselves.
    EXPECT_EXIT(xsrcsize(gone), testing::ExitedWithCode(1), text);
    EXPECT_EXIT(xdstfilled(gone, "dst.bin"), testing::ExitedWithCode(1), text);
    openfile a("bytes");
    EXPECT_EXIT(xsharesrc(gone, a.st, "src.bin"), testing::ExitedWithCode(1), text);
    EXPECT_EXIT(xholddst(gone, a.st, "dst.bin"), testing::ExitedWithCode(1), text);
}

TEST(Descriptors, ReadersShareAFileThatNoOneHoldsMeanwhile) {
    openfile a("bytes");
    const std::string name = utf8name(a.file.path);
    int err = 0;
    filestatus st{};
    int r1 = openread(name.c_str(), &st, &err);
    int r2 = openread(name.c_str(), &st, &err);
    int w = openwrite(name.c_str(), 0600, &err);
    ASSERT_GE(r1, 0);
    ASSERT_GE(r2, 0);
    ASSERT_GE(w, 0);
    // Readers first: any number of them, and no writer while one is there.
    const filekind kind = st.kind;
    EXPECT_EQ(sharefile(r1, kind), 0);
    EXPECT_EQ(sharefile(r2, kind), 0);
    EXPECT_EQ(holdfile(w, kind), EAGAIN);
    closefile(r1);
    EXPECT_EQ(holdfile(w, kind), EAGAIN);
    closefile(r2);
    // The writer first: no reader while it is there.
    EXPECT_EQ(holdfile(w, kind), 0);
    int r3 = openread(name.c_str(), &st, &err);
    ASSERT_GE(r3, 0);
    EXPECT_EQ(sharefile(r3, st.kind), EAGAIN);
    closefile(w);
    EXPECT_EQ(sharefile(r3, st.kind), 0);
    closefile(r3);

    // A device is shared by all who read it, whoever holds it.
    int x = openwrite(nulldevice(), 0600, &err);
    int y = openread(nulldevice(), &st, &err);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    EXPECT_EQ(holdfile(x, statusat(x).kind), 0);
    EXPECT_EQ(sharefile(y, st.kind), 0);
    closefile(x);
    closefile(y);
}

TEST(Descriptors, TheKindOfAFileIsTakenFromItsDescriptor) {
    openfile a("bytes");
    int err = 0;
    filestatus st{};
    int dev = openread(nulldevice(), &st, &err);
    ASSERT_GE(dev, 0);
    struct kindcase {
        const char* name;
        int fd;
        filekind kind;
    };
    std::vector<kindcase> cases = {
        {"a regular file", a.fd, filekind::regular},
        {"the null device", dev, filekind::device},
    };
#ifndef _WIN32
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int folder = open(".", O_RDONLY);
    ASSERT_GE(folder, 0);
    cases.push_back({"a pipe", p[0], filekind::stream});
    cases.push_back({"a folder", folder, filekind::folder});
#endif
    for (const kindcase& c : cases) {
        SCOPED_TRACE(c.name);
        st.kind = c.kind == filekind::regular ? filekind::device : filekind::regular;
        EXPECT_EQ(statusof(c.fd, &st), 0);
        EXPECT_EQ(st.kind, c.kind);
    }
    EXPECT_EQ(statusof(gone, &st), EBADF);
#ifndef _WIN32
    close(p[0]);
    close(p[1]);
    close(folder);
#endif
    closefile(dev);
}

// Makes the descriptor fd standard output, as a shell's "> file" does.
void tostdout(int fd) {
#ifdef _WIN32
    _dup2(fd, 1);
#else
    dup2(fd, 1);
#endif
}

TEST(DescriptorsDeathTest, AFileThatIsStandardOutputIsRefusedAndKeepsItsBytes) {
#if defined(PAGECRYPT_UNDER_QEMU)
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    openfile a("bytes");
    int err = 0;
    const std::string name = utf8name(a.file.path);
    int w = openwrite(name.c_str(), 0600, &err);
    ASSERT_GE(w, 0);
    // The refusal goes to standard error, not into the file.
    EXPECT_EXIT(
        {
            tostdout(w);
            xrefuseconsole(takeconsoles(), statusat(w), msg_consoledst);
            std::exit(0);
        },
        testing::ExitedWithCode(1), msg_consoledst);
    EXPECT_EQ(a.file.bytes(), "bytes");
    // Another file, or a device, as standard output: the run goes on.
    tempfile other;
    int dev = openwrite(nulldevice(), 0600, &err);
    ASSERT_GE(dev, 0);
    EXPECT_EXIT(
        {
            tostdout(other.fd());
            xrefuseconsole(takeconsoles(), statusat(w), msg_consoledst);
            tostdout(dev);
            xrefuseconsole(takeconsoles(), statusat(dev), msg_consoledst);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    closefile(dev);
    closefile(w);
}

} // namespace
