// A library that the fault tests load into a run of the programs before the C
// library (LD_PRELOAD), to make one call of the system fail as a failing
// disk, file system or memory would, with the programs themselves unchanged.
// The environment says which:
//   PAGECRYPT_FAIL_FSTAT=fd,n[,errno]  the n-th status taken of descriptor fd
//                                      (fstat) fails
//   PAGECRYPT_FAIL_READ=fd,n[,errno]   the n-th read of descriptor fd, front
//                                      to back or at a place (pread), fails
//   PAGECRYPT_FAIL_FTRUNCATE=fd,n[,errno]  the n-th emptying of descriptor fd
//                                      (ftruncate) fails
//   PAGECRYPT_FAIL_WRITE=fd,n[,errno]  the n-th write of descriptor fd
//                                      (writev, as the block output writes)
//                                      fails
//   PAGECRYPT_FAIL_FALLOCATE=errno     every reservation of room on the disk
//                                      (fallocate) fails with errno, as on a
//                                      file system without it (EOPNOTSUPP) or
//                                      a disk short of room (ENOSPC)
//   PAGECRYPT_FAIL_FLOCK=errno         every advisory lock (flock) fails with
//                                      errno, as on a file system without
//                                      locks (ENOLCK, EOPNOTSUPP), or as
//                                      where another holds one (EWOULDBLOCK)
//   PAGECRYPT_FAIL_NEW=n               operator new throws std::bad_alloc from
//                                      its n-th call on, as when no memory is
//                                      left (new (std::nothrow) then gives null)
// Calls are counted from 1; the error is EIO unless one is given. Without
// these variables every call goes to the C library as it would.
//
// The library declares fstat, read, pread, ftruncate and fallocate as the C library
// exports them, not as its headers rename them for 64-bit offsets or checked
// buffers.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// One call to fail: on which descriptor, at which of its calls, with which
// error, and the calls on it so far.
struct failure {
    int fd = -1;
    long n = 0;
    int err = EIO;
    std::atomic<long> calls{0};
};

failure fstatfail;
failure readfail;
failure truncatefail;
failure writefail;
int fallocateerr = 0; // the error of every fallocate; 0 for none
int flockerr = 0;     // the error of every flock; 0 for none
long newfrom = 0;     // the first call of operator new that fails; 0 for none
std::atomic<long> newcalls{0};

// Reads the failure that the variable name asks for, if any.
void ask(const char* name, failure* f) {
    const char* v = std::getenv(name);
    int fd = -1;
    long n = 0;
    int err = EIO;
    if (v != nullptr && std::sscanf(v, "%d,%ld,%d", &fd, &n, &err) >= 2) {
        f->fd = fd;
        f->n = n;
        f->err = err;
    }
}

// The number that the variable name holds, or 0 where it is not set.
long numberin(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

// Takes the failures asked for when the library is loaded, before main.
__attribute__((constructor)) void takeorders() {
    ask("PAGECRYPT_FAIL_FSTAT", &fstatfail);
    ask("PAGECRYPT_FAIL_READ", &readfail);
    ask("PAGECRYPT_FAIL_FTRUNCATE", &truncatefail);
    ask("PAGECRYPT_FAIL_WRITE", &writefail);
    newfrom = numberin("PAGECRYPT_FAIL_NEW");
    flockerr = static_cast<int>(numberin("PAGECRYPT_FAIL_FLOCK"));
    fallocateerr = static_cast<int>(numberin("PAGECRYPT_FAIL_FALLOCATE"));
}

// Counts a call on fd; true when it is the one to fail, with errno set.
bool failsnow(failure* f, int fd) {
    if (f->fd < 0 || fd != f->fd || ++f->calls != f->n) {
        return false;
    }
    errno = f->err;
    return true;
}

// True, with errno set to err, when every call fails with err (err not 0).
bool failsalways(int err) {
    if (err == 0) {
        return false;
    }
    errno = err;
    return true;
}

// The C library's own function called name, found behind this library.
template <class F> F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The status of fd as the C library takes it, unless this call is the one to
// fail. (The C library's headers name the parameters with reserved names.)
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat64(int fd, struct stat64* st) {
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    return failsnow(&fstatfail, fd) ? -1 : real(fd, st);
}

// The same, for a caller of 32-bit offsets.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat(int fd, struct stat* st) {
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    return failsnow(&fstatfail, fd) ? -1 : real(fd, st);
}

// A read of fd as the C library does it, unless this call is the one to fail.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* p, size_t n) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return failsnow(&readfail, fd) ? -1 : real(fd, p, n);
}

// The file on fd cut to n bytes as the C library does it, unless this call
// is the one to fail.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int ftruncate64(int fd, off64_t n) {
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return failsnow(&truncatefail, fd) ? -1 : real(fd, n);
}

// The same, for a caller of 32-bit offsets.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int ftruncate(int fd, off_t n) {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return failsnow(&truncatefail, fd) ? -1 : real(fd, n);
}

// A read of fd at a place as the C library does it, unless this call is the
// one to fail; it counts among the reads of fd.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread64(int fd, void* p, size_t n, off64_t at) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return failsnow(&readfail, fd) ? -1 : real(fd, p, n, at);
}

// The same, for a caller of 32-bit offsets.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* p, size_t n, off_t at) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return failsnow(&readfail, fd) ? -1 : real(fd, p, n, at);
}

// A write of the pieces iov to fd as the C library does it, unless this call
// is the one to fail.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t writev(int fd, const struct iovec* iov, int n) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return failsnow(&writefail, fd) ? -1 : real(fd, iov, n);
}

// Room on the disk for the file on fd as the C library reserves it, unless
// every reservation fails.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fallocate64(int fd, int mode, off64_t at, off64_t n) {
    static const auto real = next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return failsalways(fallocateerr) ? -1 : real(fd, mode, at, n);
}

// The same, for a caller of 32-bit offsets.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fallocate(int fd, int mode, off_t at, off_t n) {
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return failsalways(fallocateerr) ? -1 : real(fd, mode, at, n);
}

// An advisory lock as the C library takes it, unless every one fails.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int flock(int fd, int how) {
    static const auto real = next<int (*)(int, int)>("flock");
    return failsalways(flockerr) ? -1 : real(fd, how);
}

// Memory from malloc, or std::bad_alloc from the call asked for on.
void* operator new(std::size_t n) {
    if (newfrom > 0 && ++newcalls >= newfrom) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// Gives back what operator new took.
void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
