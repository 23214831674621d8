// The few ways a run ends early. Each quit routine writes its report and ends
// the program with its status, always; xendrun may end it. Elsewhere every
// routine that may end the run is named x... and says with which statuses.
// The key line is wiped on the way out (see key/dialogue.h), and the other
// secrets, those of the blocks, lie in the pipeline's memory, which main has
// wiped and freed before a run's end is reported.
#pragma once

#include "blocks/blockout.h"
#include "blocks/loopend.h"

// The exit status of a run that could not write all of dst: the -1 that a
// failing close of the output gives, as an exit status.
inline constexpr int writefailstatus = 255;

// A message line on standard output, then status 1.
[[noreturn]] void quit(const char* msg);

// A message line where it does no harm, then status 1, always: on standard
// output when outfree, else on standard error when errfree, else on the
// terminal of standard input, if there is one (and nowhere when there is
// none).
[[noreturn]] void quitaside(const char* msg, bool outfree, bool errfree);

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

// Ends the run on how its blocks ended: dst refusing bytes (status 255, the
// report on a line of its own after the console text of out); otherwise
// closes dst (a failing close ends the run with status 255), and then ends it
// on a failing read of src or a src that changed (its name and the words on
// standard error), or on a record cut short or damaged (a message); status 1.
// Returns when the data came to its regular end, with dst closed.
void xendrun(const loopend& e, const blockout& out, const char* srcname, const char* dstname);
