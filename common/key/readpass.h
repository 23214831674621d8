// The line rules of the password: what of a typed line becomes the password.
#pragma once

#include <cstdint>

#include "input/instream.h"

// Reads one password line from in. Drops the line feed and every carriage
// return, ends the password at the first NUL byte, and stores at most keylen
// bytes in code. Returns the password's length; keylen + 1 as soon as the
// password is known to be too long (nothing further is read); -1 when the input
// ends before any byte of a line. A failing read ends the line as the end of
// the input would.
int readpass(instream* in, std::uint8_t* code);
