// The few ways a run ends early. Each writes its report and ends the program
// with its status; the key line and every other secret registered for it are
// wiped on the way out (see key/dialogue.h).
#pragma once

// The exit status of a run that could not write all of dst: the -1 that a
// failing close of the output gives, as an exit status.
inline constexpr int writefailstatus = 255;

// A message line on standard output, then status 1.
[[noreturn]] void quit(const char* msg);

// A file that cannot be opened or whose status cannot be taken: a line end
// and the name on standard output (no name when name is null), then " : "
// and the system's text for err on standard error; status 1.
[[noreturn]] void quitopen(const char* name, int err);

// A system error on a named file: "name: system text" on standard error,
// then the given status.
[[noreturn]] void quitsys(const char* name, int err, int status);

// The system refused bytes of dst: its report as quitsys gives it, with
// status 255. The report starts on a line of its own: when the console text
// written before it ended inside a line, that line is ended first.
[[noreturn]] void quitwrite(const char* name, int err, bool midline);

// What ended a block loop early, if anything.
struct loopend {
    int readerr;  // the system's error of a failing read of src, or 0
    int writeerr; // the system's error when dst refused bytes, or 0
    bool changed; // src ended before the size it was planned for: it changed while it was read
};

// Ends the run on what ended a block loop: dst refusing bytes (status 255);
// otherwise closes dst (a failing close ends the run with status 255) and then
// ends it on a failing read of src or a src that changed (status 1).
// Returns when the loop ended at the end of the data, with dst closed.
void endloop(const loopend& e, bool midline, int dst, const char* srcname, const char* dstname);
