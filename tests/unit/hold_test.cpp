// The identity, the size and the hold of files open on descriptors, through
// the platform layer, and what the checks of a run make of a descriptor whose
// status cannot be taken: an error, never an answer.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "run/files.h"
#include "testutil.h"

namespace {

// A file with the given bytes, open for reading.
struct openfile {
    tempfile file;
    int fd = -1;
    explicit openfile(const std::string& bytes) {
        const outpiece piece{bytes.data(), bytes.size()};
        int err = 0;
        writepieces(file.fd(), &piece, 1, &err);
        fd = openread(utf8name(file.path).c_str(), &err);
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
    bool held = true;
    int again = openwrite(utf8name(a.file.path).c_str(), 0600, &held, &err);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(held);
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
        bool same = !c.same;
        EXPECT_EQ(sameopen(c.x, c.y, &same), 0);
        EXPECT_EQ(same, c.same);
    }
    std::int64_t size = -1;
    EXPECT_EQ(filesize(again, &size), 0);
    EXPECT_EQ(size, 10);
    closefile(again);
}

TEST(Descriptors, AFileIsHeldByOneDescriptorAtATime) {
    openfile a("bytes");
    int err = 0;
    bool held = false;
    const std::string name = utf8name(a.file.path);
    int first = openwrite(name.c_str(), 0600, &held, &err);
    int second = openwrite(name.c_str(), 0600, &held, &err);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(holdfile(first), 0);
    EXPECT_EQ(holdfile(second), EAGAIN);
    // The hold lies where no byte is: others still read the file.
    char buf[8] = {};
    EXPECT_EQ(readsome(a.fd, buf, sizeof buf, &err), 5);
    EXPECT_EQ(std::string(buf), "bytes");
    closefile(first);
    EXPECT_EQ(holdfile(second), 0);
    closefile(second);

    // A device is written as it is by as many as write it.
    int x = openwrite(nulldevice(), 0600, &held, &err);
    int y = openwrite(nulldevice(), 0600, &held, &err);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    EXPECT_FALSE(held);
    EXPECT_EQ(holdfile(x), 0);
    EXPECT_EQ(holdfile(y), 0);
    closefile(x);
    closefile(y);
}

TEST(Descriptors, AStatusThatCannotBeTakenIsAnError) {
    openfile a("bytes");
    bool same = false;
    std::int64_t size = 0;
    EXPECT_EQ(sameopen(gone, a.fd, &same), EBADF);
    EXPECT_EQ(sameopen(a.fd, gone, &same), EBADF);
    EXPECT_EQ(samefile(gone, utf8name(a.file.path).c_str(), &same), EBADF);
    EXPECT_EQ(filesize(gone, &size), EBADF);
    EXPECT_EQ(holdfile(gone), EBADF);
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
    EXPECT_EXIT(xrefusesame(gone, "src.bin", "dst.bin"), testing::ExitedWithCode(1), text);
    tempfile dst;
    EXPECT_EXIT(xopendst(utf8name(dst.path).c_str(), gone), testing::ExitedWithCode(1), text);
}

} // namespace
