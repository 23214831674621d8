// What a hold leaves to other programs: every byte a file can hold, to read,
// write and lock, while a run holds the file.
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// Guards against a hold that bars others from the file's bytes, as a lock
// within the file's bytes does on Windows, where a lock bars the reads and
// writes of other handles in its range: another descriptor still writes at
// offset 0 and reads back from there, and on Windows another handle may
// lock every byte up to the one the hold takes. (wine refuses no read or
// write in a range that another handle has locked, but it grants no lock in
// one, so the locking shows a hold in the wrong place there too.)
TEST(Holds, AHeldFileStaysOpenToOthersFromItsFirstByte) {
    tempfile file;
    const std::string name = utf8name(file.path);
    int err = 0;
    const int holder = openwrite(name.c_str(), 0600, &err);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(holdfile(holder, statusat(holder).kind), 0);

    const int other = openwrite(name.c_str(), 0600, &err);
    ASSERT_GE(other, 0);
    const std::string bytes = "written by another program";
    const outpiece piece{bytes.data(), bytes.size()};
    EXPECT_EQ(writepieces(other, &piece, 1, &err), bytes.size()) << "error " << err;
    filestatus st{};
    const int reader = openread(name.c_str(), &st, &err);
    ASSERT_GE(reader, 0);
    char buf[64] = {};
    EXPECT_EQ(readsome(reader, buf, sizeof buf, &err), static_cast<long>(bytes.size()));
    EXPECT_EQ(std::string(buf), bytes);
#ifdef _WIN32
    // Every byte below the one the hold takes.
    // The run-time library hands handles over as numbers.
    const auto h =
        reinterpret_cast<HANDLE>(_get_osfhandle(other)); // NOLINT(performance-no-int-to-ptr)
    OVERLAPPED from{};
    EXPECT_NE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFEU,
                         0x7FFFFFFFU, &from),
              0)
        << "the bytes of the file are locked, Win32 error " << GetLastError();
    UnlockFileEx(h, 0, 0xFFFFFFFEU, 0x7FFFFFFFU, &from);
#endif
    closefile(reader);
    closefile(other);
    closefile(holder);
}

} // namespace
