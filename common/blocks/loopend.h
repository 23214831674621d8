// How a run of the blocks ended: one record, filled in by the read step, the
// pipeline and the block loops, and read once by the routine that ends the run.
#pragma once

// What ended the data of a run. How the run ends on each, its status and
// text, is one row of the table in run/exits.cpp.
enum class dataend {
    regular,   // its end: the size encrypt planned for, or decrypt's end where a count was expected
    changed,   // src ended before its size at the start of the run: it changed while it was read
    truncated, // the end of the file inside a record
    damaged,   // a count field that is not a number followed by its comma
};

struct loopend {
    dataend data;     // set by the read step with the last batch
    int readerr;      // ... with the system's error of a failing read of src, or 0
    int writeerr;     // set by the pipeline: the system's error when dst refused bytes, or 0
    long long blocks; // set by the pipeline: the blocks written
};
