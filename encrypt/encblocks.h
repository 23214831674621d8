// The block loop of encrypt: each block of src becomes a count field and an
// encrypted page in dst, and is shown and reported on the console.
#pragma once

#include <cstdint>

#include "io/blockout.h"
#include "io/exits.h"
#include "io/instream.h"
#include "plan.h"
#include "random.h"

// Encrypts the rest of in block by block under the key line code, handing each
// block's record, page display and progress message to out, in block order,
// with the given number of workers and blocks per batch (0: the usual number
// for so many workers). A short last block takes its filler from
// r and from the page as the block before left it. On a read failure every
// block before the failing one is written; on a write failure, what out's
// contract says. Returns what ended the loop early, if anything; the secrets
// of the loop are wiped before it returns.
loopend encryptblocks(instream* in, blockout* out, const std::uint8_t* code, const geometry& g,
                      rng* r, int workers, int batchblocks = 0);
