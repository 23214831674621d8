// Opening, checking and closing the two files of a run, with the reports that
// both programs give when the system refuses.
#pragma once

// Opens src for reading; a folder is refused as a file that cannot be read.
// When that fails, reports it (a line end and the name on standard output,
// the system's text on standard error) and ends the run with status 1.
int opensrc(const char* name);

// Ends the run with a message and status 1 when dstname names the file that
// is open on src, so that opening it for writing cannot empty the input.
void refusesame(int src, const char* dstname);

// The file a run writes, and whether it held bytes when it was opened.
struct dstfile {
    int fd;
    bool held;
};

// Opens dst for writing. A dst that does not exist is created, with the
// permission bits of src less the process's mask, as a copy of src would be.
// An existing dst keeps its bytes, mode and owner until the run commits to
// writing it (commitdst). When opening fails, reports it as opensrc does and
// ends the run with status 1.
dstfile opendst(const char* name, int src);

// The run commits to writing dst: a dst that held bytes is emptied now (a
// device or a pipe is written as it is). When the system refuses, reports it
// as a refused write and ends the run with status 255.
void commitdst(dstfile* dst, const char* name);

// Closes src; what closing an input finds does not matter.
void closesrc(int src);
