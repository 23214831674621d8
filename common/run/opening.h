// The opening of a run that both programs share: the command line and the
// two files it names. The routines named x... may end the run, each with the
// statuses its comment gives.
#pragma once

#include <cstdint>

#include "run/files.h"

// The files of a run, open, and their names as the command line gives them.
struct runfiles {
    const char* srcname;
    const char* dstname;
    int src;
    std::int64_t srcsize; // src's size once it was shared: a regular file's end, 0 for a stream
    dstfile dst;
};

// Prepares the process for a run: takes the command line as UTF-8 (argc may
// change with it) and sets up the standard descriptors and signals. Returns
// the arguments to hand to xopenrun.
char** startrun(int* argc, char** argv);

// Ends the run with the usage line usage, status 1, unless the command line of
// startrun holds exactly two arguments. Then takes the statuses of the
// standard streams; opens src with its status, refuses a src that is
// standard output or error, that cannot be read as how says, or that is
// standard input, shares it with the other runs that read it and takes its
// size, which no run can be writing now; refuses a dst whose name leads to
// src; opens dst with its status, refuses a dst that is standard output,
// error or input, or src, holds it and takes whether it has bytes, which no
// other run can be writing now. Each check reads the status taken at the
// open. Ends the run with status 1 as xopensrc, xrefuseconsole, xsrckind,
// xrefusestdin, xsharesrc, xsrcsize, xrefusesame, xopendst, xrefusesameopen,
// xholddst and xdstfilled say when one of them fails: before anything is
// written, and with no dst created when src is refused.
runfiles xopenrun(int argc, char** argv, const char* usage, srcread how);

struct pipeline;

// The memory of the blocks, had before a dst that has bytes is emptied:
// ends the run with a message and status 1, dst as it was, when p is null.
// Returns p.
pipeline* xblockmemory(pipeline* p);
