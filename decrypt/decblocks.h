// The block loop of decrypt: each block record of src is restored and its
// genuine bytes are written to dst, and each block is reported on the console.
#pragma once

#include <cstdint>

#include "blocks/blockout.h"
#include "blocks/loopend.h"
#include "blocks/pipeline.h"
#include "blocks/placed.h"
#include "container/record.h"
#include "input/instream.h"

// How the data of a run ends at a record that is not whole: the regular end
// where a count field would begin, a damaged count field, or a record cut short.
dataend recordsend(recordread r);

// The memory of the block loop for a geometry, a number of workers and the
// blocks per batch (0: the usual number for so many workers, or most when src
// can hold no more records than that; most < 0: not known), had before the
// run commits to writing dst; null when it cannot be had.
pipeline* decryptspace(std::int16_t wide, std::int16_t high, int workers, int batchblocks = 0,
                       long long most = -1);

// Restores the records of in, in the memory p of decryptspace, under the key
// line code, handing the genuine bytes and the progress message of each block
// to out, in block order. Every complete record before the end of the data or
// a failing read is written; on a write failure, what out's contract says.
// size is the size that src had at open (0 for a stream): records that end,
// whole or not, before so many bytes were read end as a src that changed.
// With src, the same file read at places (a regular one), the records from
// in's offset on that lie at places of their own within size, as encrypt
// writes all but the last, are read in batches at their places, by every
// worker at once, and those from the first that does not on in turn from
// there; in then reads nothing more. Returns how the loop ended, the end of
// the records among it; p, and the secrets of the loop in it, are the
// caller's to wipe and free (pipefree).
loopend decryptblocks(pipeline* p, instream* in, blockout* out, const std::uint8_t* code,
                      std::int16_t wide, std::int16_t high, std::int64_t size,
                      const placedsrc* src = nullptr);
