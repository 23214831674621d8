// Opening, checking and closing the two files of a run, with the reports that
// both programs give when the system refuses. The routines named x... may end
// the run, each with the statuses its comment gives.
#pragma once

#include <cstdint>

// How a program reads its src: whole, to the size it takes of it first
// (encrypt), or as a stream, to its end (decrypt).
enum class srcread {
    whole,
    stream,
};

// Opens src for reading; a folder is refused as a file that cannot be read.
// A src to be read whole is opened without waiting for the writer of a named
// pipe, which xsrckind then refuses; a stream waits for it, as a reader of a
// pipe does. Ends the run with status 1 when that fails: a line end and the
// name on standard output, the system's text on standard error.
int xopensrc(const char* name, srcread how);

// Ends the run, status 1, when src is not a file that can be read as how
// says: a src to be read whole must be a regular file (a pipe, a socket and
// a device, a block device too, have no size to take: msg_srcnotfile); a
// stream may also be a pipe or a socket, not a device (msg_srcdevice). The
// status of src that cannot be taken is reported as xopensrc reports a
// failure.
void xsrckind(int src, const char* name, srcread how);

// Shares src with other runs that read it, until it is closed, so that no run
// can begin to write it meanwhile. Ends the run with a message and status 1
// when a run that writes it holds it; the status of src that cannot be taken
// is reported as xopensrc reports a failure.
void xsharesrc(int src, const char* name);

// The size of src, taken once it is shared (xsharesrc), so that no run is
// writing it: the end of a regular file, 0 for a pipe, a socket or a device.
// Reading stops short of it only when another program cut src meanwhile.
// Ends the run with status 1 when the status of src cannot be taken: the
// system's text on standard error, as xopensrc reports a failure, without
// the name.
std::int64_t xsrcsize(int src);

// Ends the run with status 1 when standard output or standard error is the
// file open on fd: a regular file or a pipe whose bytes the run's own text
// would spoil (a device never counts). msg says which file it is; it goes to
// the one of the two that is not that file, or else to the terminal, so that
// every file stays as it was. A file whose status cannot be taken is reported
// as xopensrc reports a failure.
void xrefuseconsole(int fd, const char* name, const char* msg);

// Ends the run with status 1 when standard input, which the password is read
// from, is the file open on fd: a regular file or a pipe whose bytes would be
// taken for the password (a device, a terminal too, never counts). msg says
// which file it is; it goes to standard output, which xrefuseconsole has
// found to be another file. A file whose status cannot be taken is reported
// as xopensrc reports a failure.
void xrefusestdin(int fd, const char* name, const char* msg);

// Ends the run with a message and status 1 when dstname names the file that
// is open on src, before dst is opened; the status of src that cannot be
// taken is reported as xopensrc reports a failure, with status 1 too.
void xrefusesame(int src, const char* srcname, const char* dstname);

// The file a run writes, and whether it has bytes to be emptied at the
// commit, as it was found once the run held it.
struct dstfile {
    int fd;
    bool filled;
};

// Opens dst for writing, and holds it for this run until it is closed. A dst
// that does not exist is created, with the permission bits of src less the
// process's mask, as a copy of src would be. An existing dst keeps its bytes,
// mode and owner until the run commits to writing it (xcommitdst). Ends the
// run with status 1, dst left as it was, when standard output or error is dst
// (xrefuseconsole), when standard input is dst (xrefusestdin), when the file
// opened is src (the name may have been
// changed to lead there since xrefusesame looked: the same-file message), when
// another run holds or reads it (a message of its own), or when opening it or
// taking its status fails (reported as xopensrc does). Whether dst has bytes
// to empty is taken with the hold had: a run that held it before may have
// written it since this one opened it.
dstfile xopendst(const char* name, int src);

// The run commits to writing dst: a dst that has bytes is emptied now (a
// device or a pipe is written as it is). When the system refuses, reports it
// as a refused write and ends the run with status 255.
void xcommitdst(dstfile* dst, const char* name);

// Closes src; what closing an input finds does not matter.
void closesrc(int src);
