// The block loop of encrypt: each block of src becomes a count field and an
// encrypted page in dst, and is shown and reported on the console.
#pragma once

#include <cstdint>

#include "blocks/blockout.h"
#include "blocks/pipeline.h"
#include "blocks/placed.h"
#include "plan.h"
#include "random.h"

// The memory of the block loop for a geometry, a number of workers and the
// blocks per batch (0: the usual number for so many workers, or the blocks of
// the file when they are fewer), had before the run commits to writing dst;
// null when it cannot be had.
pipeline* encryptspace(const geometry& g, int workers, int batchblocks = 0);

// The bytes of the records that encryptblocks writes for a geometry: each
// block's count field and page.
std::int64_t recordbytes(const geometry& g);

// Encrypts src block by block, in the memory p of encryptspace, under the key
// line code, handing each block's record, page display and progress message
// to out, in block order; each batch of blocks is read at its place in src.
// Exactly the size the geometry was planned for is read: src ending sooner
// ends the loop as a failing read does, told by dataend::changed. A short last block takes its
// filler from r and from the page as the block before left it. On a read failure every block before
// the failing one is written; on a write failure, what out's contract says. Returns how the loop
// ended; p, and the secrets of the loop in it, are the caller's to wipe and free (pipefree).
loopend encryptblocks(pipeline* p, const placedsrc* src, blockout* out, const std::uint8_t* code,
                      const geometry& g, rng* r);
