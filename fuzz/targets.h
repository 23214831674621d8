// The bodies of the fuzz targets. The libFuzzer programs call them with each
// generated input; the regression test calls them with every input kept under
// tests/regress/ and with the seed corpus. A target that finds a fault prints
// what it found and aborts, so both callers see it as a crash.
#pragma once

#include <cstddef>
#include <cstdint>

// The password whose key line the decrypt target uses, and with which the
// seed corpus of that target was encrypted.
inline constexpr char fuzzpassword[] = "fuzzing the page cipher";

// The file header and count reader: getheader, then getnum to the end of the
// input, each read checked against the C library's formatted input.
void fuzz_header(const std::uint8_t* data, std::size_t size);

// decrypt's block loop on an encrypted file, with the file handed over in
// uneven pieces and a pipeline of one to three workers, against a plain
// record loop on the model rounds: the same genuine bytes, the same progress
// messages and the same end of the records; each page that the plain loop
// restores is checked to encrypt back to the page that was read.
void fuzz_decrypt(const std::uint8_t* data, std::size_t size);

// The password line reader through the turns of the dialogue (a password
// too short is asked for again), each line checked against a model of the
// line rules that reads the whole input at once.
void fuzz_readpass(const std::uint8_t* data, std::size_t size);
