// Opening, checking and closing the two files of a run, with the reports that
// both programs give when the system refuses.
#pragma once

// Opens src for reading. When that fails, reports it (a line end and the name
// on standard output, the system's text on standard error) and ends the run
// with status 1.
int opensrc(const char* name);

// Ends the run with a message and status 1 when dstname names the file that
// is open on src, so that opening it for writing cannot empty the input.
void refusesame(int src, const char* dstname);

// Opens dst for writing, created or emptied. When that fails, reports it as
// opensrc does and ends the run with status 1.
int opendst(const char* name);

// Closes src; what closing an input finds does not matter.
void closesrc(int src);

// Closes dst. When the system reports that its last bytes were lost, reports
// it as a refused write ("name: system text") and ends the run with status 255.
void closedst(int dst, const char* name);
