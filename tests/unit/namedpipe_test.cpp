// A named pipe of Windows (\\.\pipe\NAME) as src: decrypt reads it as a
// stream to the end that its writer gives it by closing it, as it reads a
// pipe on Linux, and encrypt, which must know its src's size first, refuses
// it. The test serves the pipe itself and runs the programs of this build as
// children that open it by name.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "run/messages.h"
#include "testutil.h"
#include "winprocess.h"

namespace {

const std::string pwline = "correct horse battery\n";

// A folder of the test's own, the working folder while it lives.
struct workfolder {
    std::filesystem::path folder = tempname();
    std::filesystem::path back = std::filesystem::current_path();
    workfolder() {
        std::filesystem::create_directory(folder);
        std::filesystem::current_path(folder);
    }
    ~workfolder() {
        std::error_code ec;
        std::filesystem::current_path(back, ec);
        std::filesystem::remove_all(folder, ec);
    }
    workfolder(const workfolder&) = delete;
    workfolder& operator=(const workfolder&) = delete;
};

// A handle on the file name that a child inherits: read, or made anew for writing.
HANDLE inherited(const wchar_t* name, bool write) {
    return CreateFileW(name, write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, &inheritable,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

// What a run left: its exit status and its standard output and error.
struct runleft {
    long status;
    std::string out;
    std::string err;
};

// Runs program with args in the working folder, standard input from the file
// .in holding input, standard output and error into the files .out and .err.
// With a pipe given (a server end made by CreateNamedPipeW for overlapped
// writes), carried is written into it once the run has opened it, and the
// pipe is closed, which ends it, once the run has read all of it or has gone.
runleft runwith(const wchar_t* program, const std::wstring& args, const std::string& input,
                HANDLE pipe = INVALID_HANDLE_VALUE, const std::string& carried = "") {
    namedfile in(L".in", input);
    HANDLE stdinh = inherited(L".in", false);
    HANDLE stdouth = inherited(L".out", true);
    HANDLE stderrh = inherited(L".err", true);
    HANDLE process = startprogram(program, args, stdinh, stdouth, stderrh);
    CloseHandle(stdinh);
    CloseHandle(stdouth);
    CloseHandle(stderrh);
    if (process == nullptr) {
        ADD_FAILURE() << "the program could not be started, Win32 error " << GetLastError();
        return {-1, "", ""};
    }
    if (pipe != INVALID_HANDLE_VALUE) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool connected = ConnectNamedPipe(pipe, &ov) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            // The run opens the pipe, or ends without having opened it.
            HANDLE either[] = {ov.hEvent, process};
            DWORD n = 0;
            connected = WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0 &&
                        GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
            if (!connected) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &ov, &n, TRUE);
            }
        }
        if (connected) {
            // The write ends once the run has taken it all, or fails once it
            // has gone; the flush waits until the run has read every byte.
            ResetEvent(ov.hEvent);
            DWORD n = 0;
            const auto size = static_cast<DWORD>(carried.size());
            if (WriteFile(pipe, carried.data(), size, nullptr, &ov) != 0 ||
                GetLastError() == ERROR_IO_PENDING) {
                GetOverlappedResult(pipe, &ov, &n, TRUE);
            }
            FlushFileBuffers(pipe);
        }
        CloseHandle(ov.hEvent);
        CloseHandle(pipe);
    }
    const long status = waitprogram(process);
    return {status, readall(L".out"), readall(L".err")};
}

// A new named pipe of a name not in use, and the name.
HANDLE newpipe(std::wstring* name) {
    static int made = 0;
    *name = L"\\\\.\\pipe\\pagecrypt-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(made++);
    return CreateNamedPipeW(
        name->c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
}

// The message of the programs' table with its line end.
std::string msgline(const char* msg) {
    return std::string(msg) + "\n";
}

// The accepted dialogue and the progress messages of the first n blocks.
std::string dialogueandblocks(int n) {
    std::string s = msgline(msg_prompt);
    for (int k = 0; k < 25; k++) {
        s += msgline(msg_blank);
    }
    for (int k = 1; k <= n; k++) {
        char text[64];
        std::snprintf(text, sizeof text, fmt_progress, static_cast<long long>(k));
        s += text;
    }
    return s;
}

// Guards against a kind check that takes a named pipe for a device, which
// decrypt refuses, or for a file of a size, which encrypt would read.
TEST(NamedPipe, DecryptRestoresFromItAndEncryptRefusesIt) {
    workfolder here;
    // 20,000 bytes: three records of 91 x 74 = 6,734 page bytes.
    const std::string plain = randstring(20000, 61);
    {
        namedfile p(L"plain", plain);
        const runleft made = runwith(L"encrypt", L"plain enc", pwline);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const std::string enc = readall(L"enc");
    ASSERT_EQ(enc.size(), 8 + 3 * (5 + 6734U));
    const std::size_t record1 = 8 + 5 + 6734;
    struct pipecase {
        const char* name;
        const wchar_t* program;
        std::string carried; // what the pipe carries
        std::string out;
        std::string err;
        long status;
        std::optional<std::string> dst; // dst's bytes, or no dst made
    };
    const pipecase cases[] = {
        {"decrypt, a whole file", L"decrypt", enc, dialogueandblocks(3), "", 0, plain},
        {"decrypt, a file cut inside its second page", L"decrypt", enc.substr(0, record1 + 5 + 100),
         dialogueandblocks(1) + msgline(msg_truncated), "", 1, plain.substr(0, 6734)},
        {"encrypt", L"encrypt", plain, msgline(msg_srcnotfile), "", 1, std::nullopt},
    };
    for (const pipecase& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring name;
        HANDLE pipe = newpipe(&name);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "Win32 error " << GetLastError();
        const runleft r = runwith(c.program, name + L" dst", pwline, pipe, c.carried);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        const bool made = GetFileAttributesW(L"dst") != INVALID_FILE_ATTRIBUTES;
        EXPECT_EQ(made, c.dst.has_value());
        if (made && c.dst) {
            EXPECT_TRUE(readall(L"dst") == *c.dst) << "dst differs";
        }
        DeleteFileW(L"dst");
    }
}

} // namespace
