// The few services of the operating system that the programs need beyond the
// standard library: the time of day, file identity, raw reads and writes,
// wiping secrets, and terminal echo control.
// One implementation file per platform; nothing else knows how they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Makes sure that standard input, output and error are open, on the null
// device where they are not, so that no file the program opens can take their
// place (and a password be read from an input file).
void openstdfds();

// The time of day with minutes, hours, seconds and hundredths of a second.
struct daytime {
    std::uint8_t ti_min;
    std::uint8_t ti_hour;
    std::uint8_t ti_hund;
    std::uint8_t ti_sec;
};

// Reads the local time of day.
void gettime(daytime* t);

// Takes the size in bytes of the file called name. Returns false, with the
// system's error set for perror, when its status cannot be taken.
bool filesize(const char* name, std::int64_t* size);

// Tells whether the file called name is the very file that the open stream f
// reads (the same device and file number, whatever the names or links). A name
// that does not exist names no open file.
bool samefile(std::FILE* f, const char* name);

// The size of the buffer that the standard library gives the stream f when
// it writes a regular file, or 0 when f does not write a regular file.
std::size_t fileblock(std::FILE* f);

// Writes n bytes to the file under the stream f, past the stream's buffer,
// which must be empty. Returns the number of bytes that the system accepted;
// when that is less than n, the system's error is set in errno.
std::size_t writeraw(std::FILE* f, const void* p, std::size_t n);

// Reads up to n bytes from the file under the stream f, past the stream's
// buffer, which must be empty; fewer only at the end of the file or when the
// system fails. Returns the number of bytes read; *err is the system's error
// of a failure, or 0.
std::size_t readraw(std::FILE* f, void* p, std::size_t n, int* err);

// Overwrites n bytes at p with zeros in a way that the compiler cannot drop,
// so that a secret does not outlive its use.
void wipe(void* p, std::size_t n);

// The number of processors this process may run on, or 0 when unknown.
int usablecpus();

// Switches echo off on standard input when it is a terminal, and keeps the
// terminal's settings so that echo_on restores them. Until then, SIGINT,
// SIGTERM and SIGHUP restore the settings before they end the program as they
// would have. Does nothing when standard input is not a terminal.
void echo_off();

// Restores the terminal settings that echo_off saved, if any.
void echo_on();
