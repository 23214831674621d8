// The password dialogue and the key line built from the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Reads one password line from in. Drops the line feed and every carriage
// return, ends the password at the first NUL byte, and stores at most keylen
// bytes in code. Returns the password's length; keylen + 1 as soon as the
// password is known to be too long (nothing further is read); -1 when the input
// ends before any byte of a line.
int readpass(std::FILE* in, std::uint8_t* code);

// Fills the key line behind a password of clen bytes (10 to 100): byte i is
// password byte i mod clen XORed with key_mask.
void extendkey(std::uint8_t* code, int clen);

// Runs the password dialogue on standard input and output and builds the key
// line in code (keylen bytes). Ends the program with status 1 when the password
// is too long or the input ends first. code must live until the program ends:
// it is wiped when the program ends, on every path through exit.
void getcode(std::uint8_t* code, std::int16_t wide);

// Overwrites n bytes at p with zeros in a way that the compiler cannot drop.
void wipe(void* p, std::size_t n);
