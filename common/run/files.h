// Opening, checking and closing the two files of a run, with the reports that
// both programs give when the system refuses. The routines named x... may end
// the run, each with the statuses its comment gives.
#pragma once

// Opens src for reading; a folder is refused as a file that cannot be read.
// Ends the run with status 1 when that fails: a line end and the name on
// standard output, the system's text on standard error.
int xopensrc(const char* name);

// Ends the run with a message and status 1 when dstname names the file that
// is open on src, before dst is opened; the status of src that cannot be
// taken is reported as xopensrc reports a failure, with status 1 too.
void xrefusesame(int src, const char* srcname, const char* dstname);

// The file a run writes, and whether it held bytes when it was opened.
struct dstfile {
    int fd;
    bool held;
};

// Opens dst for writing, and holds it for this run until it is closed. A dst
// that does not exist is created, with the permission bits of src less the
// process's mask, as a copy of src would be. An existing dst keeps its bytes,
// mode and owner until the run commits to writing it (xcommitdst). Ends the
// run with status 1, dst left as it was, when the file opened is src (the
// name may have been changed to lead there since xrefusesame looked: the
// same-file message), when another run holds it (a message of its own), or
// when opening it or taking its status fails (reported as xopensrc does).
dstfile xopendst(const char* name, int src);

// The run commits to writing dst: a dst that held bytes is emptied now (a
// device or a pipe is written as it is). When the system refuses, reports it
// as a refused write and ends the run with status 255.
void xcommitdst(dstfile* dst, const char* name);

// Closes src; what closing an input finds does not matter.
void closesrc(int src);
