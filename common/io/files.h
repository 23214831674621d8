// Opening, checking and closing the two files of a run, with the reports that
// both programs give when the system refuses.
#pragma once

#include <cstdio>

// Opens name with mode ("rb" or "wb"). On failure prints a line end and the
// name on standard output and the system's report on standard error, then ends
// the run with status 1.
std::FILE* openfile(const char* name, const char* mode);

// Ends the run with a message and status 1 when dstname names the file that
// in reads, so that opening it for writing cannot empty the input.
void refuse_samefile(std::FILE* in, const char* dstname);

// Ends the run with status 1 when reading in has failed (not at its end),
// reporting the system's text and the name on standard error.
void checkread(std::FILE* in, const char* name);

// Ends the run as checkread does, for a failure with the system's error err.
[[noreturn]] void readfailed(const char* name, int err);

// Ends the run with status 255 when writing out has failed, reporting the
// system's text and the name on standard error.
void checkwrite(std::FILE* out, const char* name);

// Ends the run as checkwrite does, for a failure with the system's error err.
[[noreturn]] void writefailed(const char* name, int err);

// Closes in, then out, and returns the run's exit status: status as it is when
// out closes cleanly, 255 (with a report) when its last bytes cannot be written.
int closefiles(std::FILE* in, std::FILE* out, const char* outname, int status);
