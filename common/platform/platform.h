// The few services of the operating system that the programs need beyond the
// standard library: the command line and the standard descriptors, the time
// of day, files opened by name and then used by descriptor (their status,
// taken once, holding, emptying and closing), raw reads (front to back or at
// places of the caller's) and writes, memory
// for large buffers, wiping secrets, the processor count, and echo control
// and the password's reading at a terminal or console.
// One implementation file per platform (platform_posix.cpp,
// platform_windows.cpp); nothing else knows how they are done.
//
// Names are UTF-8 everywhere: on POSIX they are used as the bytes they are,
// on Windows as the wide names they encode.
//
// Every call that can fail returns the system's error number (errno values,
// for std::strerror; on Windows the Win32 errors are turned into the errno
// values of the same meaning) through its result or an err argument; none of
// them leaves its error in errno for a later call to find.
#pragma once

#include <cstddef>
#include <cstdint>

// The arguments of the program as UTF-8, its name first, with their number in
// *argc; main calls it before anything else and uses what it returns in place
// of argv. On POSIX these are argv as it came. On Windows they are taken from
// the wide command line, split as the C run-time library splits it, so that
// names in any script reach the program whole; argv is not used there.
char** utf8args(int* argc, char** argv);

// Prepares the process for a run: makes sure that standard input, output and
// error are open, on the null device where they are not, so that no file the
// program opens can take their place (and a password be read from an input
// file); lets a pipe without a reader and a file size limit show as errors
// of the writes they refuse, rather than end the program unreported; and
// protects the memory that holds the key and plaintext as far as the system
// allows: on POSIX out of core dumps and from the inspection of other
// processes, on Windows from the crash reports of Windows Error Reporting.
// On Windows the three standard streams are also put into binary mode, so
// that the console output is byte for byte that of POSIX (no CR before each
// LF) and no byte ends the input early.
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

// What kind of file is open on a descriptor.
enum class filekind {
    regular, // a file on a disk, whose size is its end
    folder,
    stream, // a pipe, a named pipe or a socket: read to its end, of no size
    device, // a character or block device, a terminal or a console
};

// The status of the file open on a descriptor: all that the checks of a run
// ask of it, taken with one call of the system.
struct filestatus {
    filekind kind;
    // The file's identity, whatever its names or links: its device and file
    // number on POSIX; on Windows its volume serial number and file index, of
    // a file on a disk only (a device or a pipe has none there: 0).
    std::uint64_t volume;
    std::uint64_t index;
    // The permission bits for a file made from it; on Windows, where a file
    // has no such bits, 0444 for a read-only file and 0666 for any other.
    unsigned mode;
    std::int64_t size; // the bytes of a regular file; 0 for any other kind
};

// Takes the status of the file open on fd into *st; the one place where
// this system's kinds of file are told apart. Returns 0, or the system's
// error when the status cannot be taken.
int statusof(int fd, filestatus* st);

// Whether the statuses a and b are of the very same file: the same identity,
// on Windows of a file on a disk.
bool samefile(const filestatus& a, const filestatus& b);

// Whether the file called name now is the very file of the status st, as
// samefile tells it; a name that does not exist, or whose status cannot be
// taken, names no such file.
bool namesfile(const char* name, const filestatus& st);

// Opens the file called name for reading bytes as they are, and takes its
// status into *st. A folder is refused with the error the system gives for
// it: EISDIR on POSIX, where it refuses to read one, EACCES on Windows, where
// a folder cannot be opened as a file. Returns its descriptor, or -1 with the
// system's error in *err, also when the status of the file opened cannot be
// taken (it is closed again).
int openread(const char* name, filestatus* st, int* err);

// Opens the file called name for reading as openread does, but without
// waiting for the other end of a named pipe, or a device's line, to come:
// for a file that is read only when it is a regular file, whose kind is
// looked at first. On Windows, whose opens never wait so, it is openread.
int openreadnow(const char* name, filestatus* st, int* err);

// Opens the file called name for writing bytes as they are, from its start.
// A file that does not exist is created with the permission bits mode, less
// the process's mask, as a copy gets them; on Windows a mode without any
// write bit makes it read-only, and the other bits have no meaning there. An
// existing file is opened as it is, its bytes, mode and owner untouched.
// Returns its descriptor, or -1 with the system's error in *err. Other
// programs may read, write, rename and remove both files of a run while it
// runs, as on POSIX: on Windows they are opened sharing all three.
int openwrite(const char* name, unsigned mode, int* err);

// Holds the file open on fd, of the given kind, for this descriptor alone,
// until it is closed: for a regular file an exclusive advisory lock, taken
// without waiting (flock on POSIX; on Windows a lock on a byte far past any
// end, so that no read or write of other programs is refused). Returns 0
// when it is held, and also when the file cannot be held for a reason that
// is no conflict: a device or a pipe, or a file system without locks.
// Returns EAGAIN when another descriptor holds it or shares it (sharefile),
// or EBADF when fd is not open.
int holdfile(int fd, filekind kind);

// Shares the file open on fd, of the given kind, with other readers until
// it is closed: for a regular file a shared advisory lock on what holdfile
// locks, taken without waiting, so that no descriptor can hold the file
// meanwhile and any number may share it. Returns 0 when it is shared, and
// also when it cannot be for a reason that is no conflict (a device or a
// pipe, a file system without locks). Returns EAGAIN when another descriptor
// holds it, or EBADF when fd is not open.
int sharefile(int fd, filekind kind);

// Empties the regular file open on fd. Returns 0, or the system's error.
int emptyfile(int fd);

// Reserves room on the disk for the n bytes of the regular file open on fd
// from byte at on, without changing its size: the size still grows only as
// bytes are written, and the writes into the room reserved cost the file
// system less (on Linux fallocate with FALLOC_FL_KEEP_SIZE). Returns 0, or
// the system's error where it reserves nothing: a file system without such
// room (NFS), a disk without that much room free (what it took of it is
// given back first), tmpfs, whose room in memory costs more than it saves
// (ENOTSUP), and Windows and any other system, where it does nothing and
// returns ENOTSUP.
int reservefile(int fd, std::int64_t at, std::int64_t n);

// Gives back the room reserved past the end of the regular file open on fd
// (reservefile): it is cut to the size it has, which leaves every byte of it
// as it is. Returns 0, or the system's error.
int releasefile(int fd);

// Closes a descriptor; returns 0, or the system's error when the file could
// not be closed cleanly (for an output, its last bytes may then be lost).
int closefile(int fd);

// Reads up to n bytes from fd with one call of the system (retried when a
// signal interrupts it). Returns the number of bytes read, 0 at the end of
// the file, or -1 with the system's error in *err.
long readsome(int fd, void* p, std::size_t n, int* err);

// Reads up to n bytes of the regular file open on fd from byte at on, with one
// call of the system (retried when a signal interrupts it), without using the
// file's position: several threads may read one file at once, each at its own
// place. On POSIX the position stays where it was; on Windows, where such a
// read moves it, it is left undefined, so that a file read at places is read
// only so. Returns the number of bytes read, 0 at its end or past it, or -1
// with the system's error in *err.
long readat(int fd, void* p, std::size_t n, std::int64_t at, int* err);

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
// core dumps and, where the system allows it, out of swap; on Windows, which
// has no such mark for dumps, it is locked in memory so that it is not written
// to the paging file. Best effort: what the system refuses is left as it is.
void guardsecret(void* p, std::size_t n);

// The number of processors this process may run on, or 0 when unknown.
int usablecpus();

// Switches echo off on standard input when it is a terminal (on Windows a
// console), and keeps the terminal's settings so that echo_on restores them.
// Until then, every signal whose default ends the program throws away what
// was typed and not yet read, restores the settings and then ends the program
// as it would have; a stop (Ctrl-Z, or a read from the background) restores
// them, stops, and turns echo off again when the program is continued in the
// foreground. A program started in the background turns echo off only then.
// On Windows Ctrl-C, Ctrl-Break and closing the console window throw away the
// typed input and restore the console. Does nothing when standard input is not
// a terminal, and leaves a signal that the program was started with ignored
// as it is.
void echo_off();

// Restores the terminal settings that echo_off saved, if any.
void echo_on();

// Throws away what was typed at the terminal (the console) of standard input
// and not read yet, so that no rest of a password is left for the next
// program to read, such as the shell; on Windows the rest of the line being
// read too, which the console keeps apart from the keys not read yet. Does
// nothing when standard input is not a terminal: the rest of a pipe or a file
// stays unread there.
void discardinput();

// Writes line and a line end to the terminal of standard input, when standard
// output is not that terminal (under its own name, or on POSIX as /dev/tty; on
// Windows the console): to the controlling terminal on POSIX when it is the
// one standard input reads, to the console on Windows. So a prompt shows
// where the password is typed when standard output goes to a file or to
// another terminal. Does nothing when standard input is not a terminal.
void tellterminal(const char* line);

// Reads up to n bytes of standard input into p, as the source of an input
// stream (input/instream.h; from is not used). Returns the number of bytes read,
// 0 at the end of the input, or -1 with the system's error in *err. Bytes
// from a file or a pipe are given as they are. What is typed at a terminal
// comes as its UTF-8: on POSIX as the terminal gives it, on Windows read from
// the console as UTF-16 and turned into UTF-8, so that the same keys give the
// same bytes on both; Ctrl-Z at the start of a line ends the input there, as
// Ctrl-D does at a POSIX terminal. Nothing typed stays in memory of the
// platform layer once it has been read from here.
long readstdin(void* from, void* p, std::size_t n, int* err);
