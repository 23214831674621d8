// The end of a pipe is the end of the data: a pipe whose writer has written
// and closed it, read through the platform layer, gives every byte and then
// the regular end, never an error (Windows reports the closed writer of a pipe
// as a broken pipe). Both kinds: an anonymous pipe, as a shell gives a
// program, and a named pipe opened by its name, as src may be.
#include <cerrno>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testutil.h"

namespace {

const std::string sent = randstring(200000, 31);

// Reads fd to its end through the platform layer: the bytes, and the error
// of the read that ended it (0 at the regular end).
struct readout {
    std::string bytes;
    int err;
};

readout readtoend(int fd) {
    readout r{"", 0};
    char buf[4096];
    for (;;) {
        long n = readsome(fd, buf, sizeof buf, &r.err);
        if (n <= 0) {
            // The end stays the end when read again.
            if (n == 0) {
                EXPECT_EQ(readsome(fd, buf, sizeof buf, &r.err), 0);
            }
            return r;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

#ifdef _WIN32
// Writes the bytes to the handle and closes it.
void writeall(HANDLE h) {
    std::size_t at = 0;
    while (at < sent.size()) {
        DWORD put = 0;
        const auto n = static_cast<DWORD>(std::min<std::size_t>(sent.size() - at, 7000));
        if (WriteFile(h, sent.data() + at, n, &put, nullptr) == 0) {
            break;
        }
        at += put;
    }
    CloseHandle(h);
}
#else
void writeall(int fd) {
    std::size_t at = 0;
    while (at < sent.size()) {
        ssize_t n = write(fd, sent.data() + at, std::min<std::size_t>(sent.size() - at, 7000));
        if (n <= 0) {
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    close(fd);
}
#endif

// Guards against the closed writer of an anonymous pipe taken for a failing read.
TEST(PipeEnd, AnAnonymousPipeEndsWhenItsWriterCloses) {
#ifdef _WIN32
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    ASSERT_NE(CreatePipe(&rd, &wr, nullptr, 4096), 0);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(rd), _O_RDONLY | _O_BINARY);
#else
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int fd = fds[0];
    int wr = fds[1];
#endif
    ASSERT_GE(fd, 0);
    std::thread writer(writeall, wr);
    readout r = readtoend(fd);
    writer.join();
    EXPECT_EQ(r.err, 0) << "the end of the pipe read as an error";
    EXPECT_TRUE(r.bytes == sent);
    closefile(fd);
}

// Guards against the same for a named pipe that src names.
TEST(PipeEnd, ANamedPipeEndsWhenItsWriterCloses) {
#ifdef _WIN32
    const std::string name = "\\\\.\\pipe\\pagecrypt-test-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread writer([server] {
        if (ConnectNamedPipe(server, nullptr) != 0 || GetLastError() == ERROR_PIPE_CONNECTED) {
            writeall(server);
        } else {
            CloseHandle(server);
        }
    });
#else
    const std::string name = utf8name(tempname());
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    std::thread writer([&name] {
        int fd = open(name.c_str(), O_WRONLY);
        if (fd >= 0) {
            writeall(fd);
        }
    });
#endif
    int err = 0;
    filestatus st{};
    int fd = openread(name.c_str(), &st, &err);
    ASSERT_GE(fd, 0) << err;
    readout r = readtoend(fd);
    writer.join();
    EXPECT_EQ(r.err, 0) << "the end of the pipe read as an error";
    EXPECT_TRUE(r.bytes == sent);
    closefile(fd);
#ifndef _WIN32
    unlink(name.c_str());
#endif
}

} // namespace
