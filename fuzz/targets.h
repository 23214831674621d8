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

// The whole decrypt path on an encrypted file: header, records, unshuffle,
// unpat and the output of the genuine bytes, as decrypt runs them, with each
// restored page checked to encrypt back to the page that was read.
void fuzz_decrypt(const std::uint8_t* data, std::size_t size);

// The password line reader, line after line to the end of the input, each
// line checked against a plain reading of the line rules.
void fuzz_readpass(const std::uint8_t* data, std::size_t size);
