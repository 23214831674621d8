// The platform services on Windows, through the Win32 calls of KERNEL32 and
// the descriptors of the C run-time library (msvcrt). Every file is opened by
// its wide name as a Win32 handle and given a descriptor of the run-time
// library, so that the programs keep working with descriptors; reads and
// writes go straight to the handle, past the library's text mode and its
// buffers. The Win32 errors of the calls made here are turned into the errno
// values of the same meaning, so that std::strerror gives their text.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/platform.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>

#include "platform/utf16.h"

namespace {

// The errno value for a Win32 error, for the calls made here: a name that
// leads nowhere, a refusal, a full disk, a pipe whose reader has gone, and
// for what else fails in reading or writing, an I/O error.
int errnoof(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: // no file can have such a name
        return ENOENT;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: // the pipe is being closed: its reader has gone
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    default:
        return EIO;
    }
}

// The wide name of a UTF-8 name.
std::wstring widename(const char* name) {
    const std::u16string w = utf16of(name);
    return {w.begin(), w.end()};
}

// The Win32 handle behind a descriptor (INVALID_HANDLE_VALUE when none). The
// run-time library hands handles over as numbers.
HANDLE handleof(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); // NOLINT(performance-no-int-to-ptr)
}

// Every kind of sharing: other programs may read, write, rename and remove a
// file that a run has open, as on POSIX.
constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Gives the handle a descriptor of the run-time library, in binary mode. The
// handle is closed when there is no descriptor left for it.
int descriptor(HANDLE h, int flags, int* err) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        *err = EMFILE;
        return -1;
    }
    return fd;
}

// Opens the file or folder called name for nothing but its attributes, as a
// stat of POSIX looks at it; INVALID_HANDLE_VALUE with the error in *err
// when it cannot be opened.
HANDLE openinfo(const char* name, int* err) {
    const std::wstring w = widename(name);
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = errnoof(GetLastError());
    }
    return h;
}

// The most bytes handed to one ReadFile or WriteFile, which count in 32 bits.
constexpr std::size_t mostio = std::size_t{1} << 30;

// Standard streams that were not open at the start are opened on NUL.
void opennul(int fd) {
    const bool in = fd == 0;
    HANDLE h = CreateFileW(L"NUL", in ? GENERIC_READ : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    int err = 0;
    int nul = descriptor(h, in ? _O_RDONLY : _O_WRONLY, &err);
    if (nul >= 0 && nul != fd) {
        _dup2(nul, fd);
        _close(nul);
    }
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    SetStdHandle(which[fd], handleof(fd));
}

} // namespace

char** utf8args(int* argc, char** argv) {
    (void)argv;
    // Kept until the program ends, as argv is.
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    std::u16string line;
    for (const wchar_t* c = GetCommandLineW(); *c != L'\0'; c++) {
        line += static_cast<char16_t>(*c);
    }
    const std::vector<std::u16string> wide = splitargs(line);
    args.reserve(wide.size());
    pointers.reserve(wide.size() + 1);
    for (const std::u16string& a : wide) {
        args.push_back(utf8of(a));
    }
    for (std::string& a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    return pointers.data();
}

void startup() {
    for (int fd = 0; fd <= 2; fd++) {
        // A stream that the process was started without has no handle: -1,
        // or the null handle, or -2 where the run-time library marks a
        // stream that has no console behind it.
        const intptr_t h = _get_osfhandle(fd);
        if (h == -1 || h == 0 || h == -2) {
            opennul(fd);
        }
        _setmode(fd, _O_BINARY);
    }
    // A crash shows no dialog and sends no report, which would hold or carry
    // the memory of the process with its key and plaintext; a drive without
    // its disk or a file that cannot be opened is an error, not a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void gettime(daytime* t) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    t->ti_hour = static_cast<std::uint8_t>(now.wHour);
    t->ti_min = static_cast<std::uint8_t>(now.wMinute);
    t->ti_sec = static_cast<std::uint8_t>(now.wSecond);
    t->ti_hund = static_cast<std::uint8_t>(now.wMilliseconds / 10);
}

namespace {

// The status of a file on a disk, a regular file or a folder, as its
// information tells it.
filestatus diskstatus(const BY_HANDLE_FILE_INFORMATION& info) {
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    filestatus st{};
    st.kind = folder ? filekind::folder : filekind::regular;
    st.volume = info.dwVolumeSerialNumber;
    st.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    st.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    st.size = folder ? 0 : static_cast<std::int64_t>(size);
    return st;
}

// Whether the status is of a file on a disk, which alone has an identity.
bool ondisk(const filestatus& st) {
    return st.kind == filekind::regular || st.kind == filekind::folder;
}

} // namespace

int statusof(int fd, filestatus* st) {
    HANDLE h = handleof(fd);
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return errnoof(GetLastError());
    }
    if (type != FILE_TYPE_DISK) {
        // A pipe or a device, without identity, attributes or size.
        const filekind kind = type == FILE_TYPE_PIPE ? filekind::stream : filekind::device;
        *st = filestatus{kind, 0, 0, 0666, 0};
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == 0) {
        return errnoof(GetLastError());
    }
    *st = diskstatus(info);
    return 0;
}

bool samefile(const filestatus& a, const filestatus& b) {
    return ondisk(a) && ondisk(b) && a.volume == b.volume && a.index == b.index;
}

bool namesfile(const char* name, const filestatus& st) {
    int err = 0;
    HANDLE h = openinfo(name, &err);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same = GetFileInformationByHandle(h, &info) != 0 && samefile(diskstatus(info), st);
    CloseHandle(h);
    return same;
}

int openread(const char* name, filestatus* st, int* err) {
    // Without FILE_FLAG_BACKUP_SEMANTICS no folder opens: it is refused as
    // access denied.
    const std::wstring w = widename(name);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = errnoof(GetLastError());
        return -1;
    }
    const int fd = descriptor(h, _O_RDONLY, err);
    if (fd < 0) {
        return -1;
    }
    *err = statusof(fd, st);
    if (*err != 0) {
        _close(fd);
        return -1;
    }
    return fd;
}

int openreadnow(const char* name, filestatus* st, int* err) {
    return openread(name, st, err); // a named pipe's client opens at once or fails
}

int openwrite(const char* name, unsigned mode, int* err) {
    // The attribute applies only when the file is made; the handle may write
    // to the new file all the same.
    const DWORD attributes = (mode & 0222U) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    const std::wstring w = widename(name);
    HANDLE h =
        CreateFileW(w.c_str(), GENERIC_WRITE, shareall, nullptr, OPEN_ALWAYS, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = errnoof(GetLastError());
        return -1;
    }
    return descriptor(h, _O_WRONLY, err);
}

namespace {

// Takes the lock on the far byte of the file on fd, of the given kind,
// without waiting, exclusive or shared (flags): 0 when it is had or the file
// takes no lock, EAGAIN when another handle's lock stands against it, EBADF
// when fd is not open. Locks on Windows bar the reads and writes of others in
// their range: the byte locked lies where no file reaches.
int lockfar(int fd, filekind kind, DWORD flags) {
    if (kind != filekind::regular) {
        return 0;
    }
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEU;
    at.OffsetHigh = 0x7FFFFFFFU;
    if (LockFileEx(handleof(fd), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
        return 0;
    }
    const DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION) {
        return EAGAIN;
    }
    return e == ERROR_INVALID_HANDLE ? EBADF : 0;
}

} // namespace

int holdfile(int fd, filekind kind) {
    return lockfar(fd, kind, LOCKFILE_EXCLUSIVE_LOCK);
}

int sharefile(int fd, filekind kind) {
    return lockfar(fd, kind, 0);
}

int emptyfile(int fd) {
    HANDLE h = handleof(fd);
    LARGE_INTEGER start{};
    if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(h) == 0) {
        return errnoof(GetLastError());
    }
    return 0;
}

int reservefile(int fd, std::int64_t at, std::int64_t n) {
    // Windows has its file's allocation size, which could do the same; it is
    // not used: dst is written as it always was.
    (void)fd;
    (void)at;
    (void)n;
    return ENOTSUP;
}

int releasefile(int fd) {
    // Nothing was reserved, so there is nothing to give back.
    (void)fd;
    return 0;
}

int closefile(int fd) {
    return _close(fd) == 0 ? 0 : errno;
}

long readsome(int fd, void* p, std::size_t n, int* err) {
    DWORD got = 0;
    if (ReadFile(handleof(fd), p, static_cast<DWORD>(n < mostio ? n : mostio), &got, nullptr) !=
        0) {
        return static_cast<long>(got);
    }
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
        return 0; // the writer of a pipe has closed it: its end
    }
    *err = errnoof(e);
    return -1;
}

long readat(int fd, void* p, std::size_t n, std::int64_t at, int* err) {
    // A read of a synchronous handle with an offset waits for its bytes, as
    // any other, and takes them from that offset.
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xffffffffU);
    place.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD got = 0;
    if (ReadFile(handleof(fd), p, static_cast<DWORD>(n < mostio ? n : mostio), &got, &place) != 0) {
        return static_cast<long>(got);
    }
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) {
        return 0; // at the end of the file or past it
    }
    *err = errnoof(e);
    return -1;
}

std::size_t writepieces(int fd, const outpiece* pieces, int npieces, int* err) {
    HANDLE h = handleof(fd);
    std::size_t done = 0;
    for (int k = 0; k < npieces; k++) {
        const auto* p = static_cast<const char*>(pieces[k].p);
        std::size_t left = pieces[k].n;
        while (left > 0) {
            DWORD put = 0;
            const BOOL ok =
                WriteFile(h, p, static_cast<DWORD>(left < mostio ? left : mostio), &put, nullptr);
            done += put;
            p += put;
            left -= put;
            if (ok == 0) {
                *err = errnoof(GetLastError());
                return done;
            }
            if (put == 0) {
                *err = ENOSPC;
                return done;
            }
        }
    }
    return done;
}

void* allocpages(std::size_t n) {
    return VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void freepages(void* p, std::size_t n) {
    (void)n;
    if (p != nullptr) {
        VirtualFree(p, 0, MEM_RELEASE);
    }
}

void wipe(void* p, std::size_t n) {
    SecureZeroMemory(p, n);
}

void guardsecret(void* p, std::size_t n) {
    if (p == nullptr || n == 0) {
        return;
    }
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    // The start of the first page, found by stepping back from p rather
    // than by turning a number into a pointer.
    const std::uintptr_t page = si.dwPageSize;
    const std::uintptr_t into = reinterpret_cast<std::uintptr_t>(p) % page;
    void* start = static_cast<char*>(p) - into;
    const std::size_t len = (into + n + page - 1) / page * page;
    if (VirtualLock(start, len) != 0 || GetLastError() != ERROR_WORKING_SET_QUOTA) {
        return;
    }
    // The pages a process may lock are bounded by its least working set:
    // grown by what is asked for, once.
    SIZE_T least = 0;
    SIZE_T most = 0;
    HANDLE self = GetCurrentProcess();
    if (GetProcessWorkingSetSize(self, &least, &most) != 0 &&
        SetProcessWorkingSetSize(self, least + len, most + len) != 0) {
        VirtualLock(start, len);
    }
}

int usablecpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) {
        return 0;
    }
    return std::popcount(static_cast<std::uint64_t>(process));
}

namespace {

// The console mode of standard input that echo_off saved, and whether echo is
// off now. The control handler runs in a thread of its own: whichever of it
// and echo_on comes first restores the mode.
HANDLE conin = nullptr;
DWORD savedmode = 0;
std::atomic<bool> echoisoff{false};

// Throws away what was typed and not read, restores the console, then lets
// the event end the program as it would have
// without us: returning FALSE hands it to the next handler, in the end to
// the system's own, which ends the process.
BOOL WINAPI onconsoleevent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        if (echoisoff.exchange(false)) {
            FlushConsoleInputBuffer(conin);
            SetConsoleMode(conin, savedmode);
        }
    }
    return FALSE;
}

// Standard input when it is a console, else null.
HANDLE consolein() {
    HANDLE h = handleof(0);
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0 ? h : nullptr;
}

// What the console gave that has not been taken yet: the UTF-8 of one typed
// unit, after a surrogate that waited for it.
typing typed = typingstart;
unsigned char typedtext[8];
std::size_t typedat = 0;
std::size_t typedlen = 0;

// Whether the line being read has more to come: the console has it whole (a
// read in lines ends only at Enter), and holds its rest for the next read of
// any program that reads the console.
bool midline = false;

// Reads the console one UTF-16 unit at a time, so that nothing typed waits
// in memory here beyond the one character being handed on.
long readconsole(HANDLE h, void* p, std::size_t n, int* err) {
    while (typedat == typedlen) {
        if (typed.ended) {
            return 0;
        }
        wchar_t unit = 0;
        DWORD got = 0;
        if (ReadConsoleW(h, &unit, 1, &got, nullptr) == 0) {
            const DWORD e = GetLastError();
            if (e != ERROR_OPERATION_ABORTED) {
                *err = errnoof(e);
                return -1;
            }
            got = 0;
        }
        if (got == 0) {
            // Ctrl-C or Ctrl-Break broke off the read: its handler, in
            // another thread, is ending the program. Had it been ignored, the
            // read would not have been broken off; read on.
            Sleep(10);
            continue;
        }
        midline = unit != L'\n';
        char16_t u = static_cast<char16_t>(unit);
        typedat = 0;
        typedlen = typedbytes(&typed, &u, 1, typedtext);
        wipe(&unit, sizeof unit);
        wipe(&u, sizeof u);
    }
    std::size_t k = typedlen - typedat < n ? typedlen - typedat : n;
    std::memcpy(p, typedtext + typedat, k);
    wipe(typedtext + typedat, k);
    typedat += k;
    return static_cast<long>(k);
}

} // namespace

void echo_off() {
    HANDLE h = consolein();
    DWORD mode = 0;
    if (h == nullptr || GetConsoleMode(h, &mode) == 0) {
        return;
    }
    conin = h;
    savedmode = mode;
    SetConsoleCtrlHandler(onconsoleevent, TRUE);
    echoisoff = true;
    SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

void echo_on() {
    if (!echoisoff.exchange(false)) {
        return;
    }
    SetConsoleMode(conin, savedmode);
    SetConsoleCtrlHandler(onconsoleevent, FALSE);
}

long readstdin(void* from, void* p, std::size_t n, int* err) {
    (void)from;
    HANDLE h = consolein();
    if (h == nullptr) {
        return readsome(0, p, n, err);
    }
    return readconsole(h, p, n, err);
}

void discardinput() {
    HANDLE h = consolein();
    if (h == nullptr) {
        return;
    }
    // The rest of the line being read is no input record, which the flush
    // would throw away: it is read, up to its line end, which is there.
    DWORD mode = 0;
    if (midline && GetConsoleMode(h, &mode) != 0 && (mode & ENABLE_LINE_INPUT) != 0) {
        wchar_t unit = 0;
        DWORD got = 0;
        while (ReadConsoleW(h, &unit, 1, &got, nullptr) != 0 && got == 1 && unit != L'\n') {
        }
        wipe(&unit, sizeof unit);
    }
    midline = false;
    FlushConsoleInputBuffer(h);
}

void tellterminal(const char* line) {
    DWORD mode = 0;
    if (consolein() == nullptr || GetConsoleMode(handleof(1), &mode) != 0) {
        return;
    }
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::u16string text = utf16of(line) + u"\r\n";
    DWORD done = 0;
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(out);
}
