// The password dialogue: the prompt, the answers, and the key line it builds.
#pragma once

#include <cstdint>

// Runs the password dialogue on standard input and output and builds the key
// line in code (keylen bytes). May end the run: with status 1 when the
// password is too long or the input ends first. code must live until the program ends:
// it is kept out of core dumps and swap where the system allows, and wiped
// when the program ends, on every path through exit. Echo is off on a
// terminal from before each prompt until its line is read; when the dialogue
// ends the run there, what else was typed at the terminal is thrown away. The
// prompt and the dialogue's other lines also show on the terminal the
// password is typed at when standard output goes elsewhere.
void xgetcode(std::uint8_t* code, std::int16_t wide);
