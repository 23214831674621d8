// The few services of the operating system that the programs need beyond the
// standard library: the standard descriptors, the time of day, files by
// descriptor with their size and identity, raw reads and writes, memory for
// large buffers, wiping secrets, the processor count and terminal echo control.
// One implementation file per platform; nothing else knows how they are done.
//
// Every call that can fail returns the system's error number (errno values,
// for std::strerror) through its result or an err argument; none of them
// leaves its error in errno for a later call to find.
#pragma once

#include <cstddef>
#include <cstdint>

// Prepares the process for a run: makes sure that standard input, output and
// error are open, on the null device where they are not, so that no file the
// program opens can take their place (and a password be read from an input
// file); lets a pipe without a reader and a file size limit show as errors
// of the writes they refuse, rather than end the program unreported; and
// keeps the process out of core dumps and from the inspection of other
// processes, since its memory holds the key and plaintext.
void startup();

// The time of day with minutes, hours, seconds and hundredths of a second.
struct daytime {
    std::uint8_t ti_min;
    std::uint8_t ti_hour;
    std::uint8_t ti_hund;
    std::uint8_t ti_sec;
};

// Reads the local time of day.
void gettime(daytime* t);

// Opens the file called name for reading bytes as they are. A folder is
// refused as the system refuses to read one (EISDIR). Returns its descriptor,
// or -1 with the system's error in *err.
int openread(const char* name, int* err);

// The permission bits of the file open on fd, for a file made from it.
unsigned filemode(int fd);

// Opens the file called name for writing bytes as they are, from its start.
// A file that does not exist is created with the permission bits mode, less
// the process's mask, as a copy gets them. An existing file is opened as it
// is, its bytes, mode and owner untouched; *held tells whether it holds bytes
// (a regular file that is not empty). Returns its descriptor, or -1 with the
// system's error in *err.
int openwrite(const char* name, unsigned mode, bool* held, int* err);

// Empties the file open on fd when it is a regular file; a device or a pipe
// is left as it is. Returns 0, or the system's error.
int emptyfile(int fd);

// Closes a descriptor; returns 0, or the system's error when the file could
// not be closed cleanly (for an output, its last bytes may then be lost).
int closefile(int fd);

// Takes the size in bytes of the file called name. Returns 0, or the
// system's error when its status cannot be taken.
int filesize(const char* name, std::int64_t* size);

// Tells whether the file called name is the very file open on fd (the same
// device and file number, whatever the names or links). A name that does not
// exist names no open file.
bool samefile(int fd, const char* name);

// Reads up to n bytes from fd with one call of the system (retried when a
// signal interrupts it). Returns the number of bytes read, 0 at the end of
// the file, or -1 with the system's error in *err.
long readsome(int fd, void* p, std::size_t n, int* err);

// A piece of memory to write.
struct outpiece {
    const void* p;
    std::size_t n;
};

// Writes the pieces to fd one after the other, as few calls of the system as
// it takes. Returns the number of bytes the system took: all of them, or fewer
// with the system's error in *err when it refused the rest.
std::size_t writepieces(int fd, const outpiece* pieces, int npieces, int* err);

// Memory for large buffers of a run, on page boundaries, as the system gives
// it (zeroed); nullptr when there is none. freepages takes it back, with the
// size it was asked for.
void* allocpages(std::size_t n);
void freepages(void* p, std::size_t n);

// Overwrites n bytes at p with zeros in a way that the compiler cannot drop,
// so that a secret does not outlive its use.
void wipe(void* p, std::size_t n);

// Keeps the memory of the n bytes at p (the whole pages they lie in) out of
// core dumps and, where the system allows it, out of swap. Best effort:
// what the system refuses is left as it is.
void guardsecret(void* p, std::size_t n);

// The number of processors this process may run on, or 0 when unknown.
int usablecpus();

// Switches echo off on standard input when it is a terminal, and keeps the
// terminal's settings so that echo_on restores them. Until then, SIGINT,
// SIGTERM and SIGHUP restore the settings before they end the program as they
// would have. Does nothing when standard input is not a terminal.
void echo_off();

// Restores the terminal settings that echo_off saved, if any.
void echo_on();
