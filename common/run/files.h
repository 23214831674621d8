// Opening, checking and closing the two files of a run, with the reports that
// both programs give when the system refuses. The status of each file is
// taken once, as it is opened, and every check reads it from there; only the
// size of src once it is shared and the bytes of dst once it is held are
// taken again, since another run may have written them until then. The
// routines named x... may end the run, each with the statuses its comment
// gives.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// How a program reads its src: whole, to the size it takes of it first
// (encrypt), or as a stream, to its end (decrypt).
enum class srcread {
    whole,
    stream,
};

// The statuses of standard input, output and error, in that order, taken
// once for every check of src and dst. A stream whose status cannot be
// taken is not known, and counts as no file that a run could spoil.
struct consoles {
    filestatus st[3];
    bool known[3];
};

// Takes the statuses of the three standard streams.
consoles takeconsoles();

// Opens src for reading and takes its status into *st; a folder is refused
// as a file that cannot be read. A src to be read whole is opened without
// waiting for the writer of a named pipe, which xsrckind then refuses; a
// stream waits for it, as a reader of a pipe does. Ends the run with status 1
// when that fails, or when the status cannot be taken: a line end and the
// name on standard output, the system's text on standard error.
int xopensrc(const char* name, srcread how, filestatus* st);

// Ends the run, status 1, when src, of the status st, is not a file that can
// be read as how says: a src to be read whole must be a regular file (a
// pipe and a device, a block device too, have no size to take:
// msg_srcnotfile); a stream may also be a pipe, not a device (msg_srcdevice).
// A socket never comes here: the system refuses to open one by name, which
// xopensrc reports with the system's text.
void xsrckind(const filestatus& st, srcread how);

// Shares src, of the status st, with other runs that read it, until it is
// closed, so that no run can begin to write it meanwhile. Ends the run with a
// message and status 1 when a run that writes it holds it, and as xopensrc
// reports a failure when the system refuses otherwise.
void xsharesrc(int src, const filestatus& st, const char* name);

// The size of src, taken anew once it is shared (xsharesrc), so that no run
// is writing it: the end of a regular file, 0 for a pipe, a socket or a
// device. Reading stops short of it only when another program cut src
// meanwhile. Ends the run with status 1 when the status of src cannot be
// taken: the system's text on standard error, as xopensrc reports a
// failure, without the name.
std::int64_t xsrcsize(int src);

// Ends the run with status 1 when standard output or standard error (of c)
// is the file of the status st: a regular file or a pipe whose bytes the
// run's own text would spoil (a device never counts). msg says which file it
// is; it goes to the one of the two that is not that file, or else to the
// terminal, so that every file stays as it was.
void xrefuseconsole(const consoles& c, const filestatus& st, const char* msg);

// Ends the run with status 1 when standard input (of c), which the password
// is read from, is the file of the status st: a regular file or a pipe whose
// bytes would be taken for the password (a device, a terminal too, never
// counts). msg says which file it is; it goes to standard output, which
// xrefuseconsole has found to be another file.
void xrefusestdin(const consoles& c, const filestatus& st, const char* msg);

// Ends the run with a message and status 1 when dstname names src, of the
// status st, before dst is opened.
void xrefusesame(const filestatus& src, const char* dstname);

// Opens dst for writing and takes its status into *st. A dst that does not
// exist is created with the permission bits mode (src's), less the
// process's mask, as a copy of src would be. An existing dst keeps its bytes,
// mode and owner until the run commits to writing it (xcommitdst). Ends the
// run with status 1 when opening it or taking its status fails, reported as
// xopensrc does.
int xopendst(const char* name, unsigned mode, filestatus* st);

// Ends the run with the same-file message and status 1 when dst is src,
// decided on the statuses of the files open: the name may have been changed
// to lead there since xrefusesame looked.
void xrefusesameopen(const filestatus& src, const filestatus& dst);

// Holds dst, of the status st, for this run until it is closed. Ends the run
// with a message and status 1 when another run holds or reads it, and as
// xopensrc reports a failure when the system refuses otherwise.
void xholddst(int dst, const filestatus& st, const char* name);

// The file a run writes, and whether it has bytes to be emptied at the
// commit, as it was found once the run held it.
struct dstfile {
    int fd;
    bool filled;
    bool regular;  // a regular file, not a device or a pipe
    bool reserved; // room on the disk is reserved for bytes not written yet
};

// Whether dst has bytes to empty, taken anew once the run holds it
// (xholddst): a run that held it before may have written it since it was
// opened. Ends the run with status 1 when its status cannot be taken,
// reported as xopensrc does.
bool xdstfilled(int dst, const char* name);

// The run commits to writing dst: a dst that has bytes, a regular file, is
// emptied now (a device or a pipe is written as it is). When the system
// refuses, reports it as a refused write and ends the run with status 255.
void xcommitdst(dstfile* dst, const char* name);

// Reserves room on the disk for dst's next n bytes from byte at on, once the
// run has committed to writing it, where dst is a regular file and its file
// system allows: the writes then cost the system less. Elsewhere, and where
// the disk has not so much room free, dst is written as it would be without,
// and nothing is said. dst's size still grows only as bytes are written, so
// that a run that fails leaves dst as it would without it; the room reserved
// past the bytes written is given back as the run ends (givebackdst), and
// stays reserved only where the run is killed (a signal, a power loss).
void reservedst(dstfile* dst, std::int64_t at, std::int64_t n);

// Gives back the room that reservedst reserved past the bytes written to dst;
// what the system refuses there is not a failure of the run.
void givebackdst(dstfile* dst);

// Closes src; what closing an input finds does not matter.
void closesrc(int src);
