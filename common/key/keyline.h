// The key line: the 100 bytes that key the cipher, built from the password.
#pragma once

#include <cstdint>

#include "cipher/format.h"

// The number of bytes of the key line, and the shortest password accepted.
inline constexpr int keylen = 100;
inline constexpr int minpass = 10;

// Fills the key line behind a password of clen bytes (10 to 100): byte i is
// password byte i mod clen XORed with key_mask.
void extendkey(std::uint8_t* code, int clen);
