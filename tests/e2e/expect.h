// What the programs are expected to print and write, built from the pieces of
// their output, so that end-to-end tests can compare whole outputs byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One block record of an encrypted file.
struct record {
    long count;
    std::string page; // the page bytes in row order
};

// An encrypted file taken apart. ok is false when it does not parse cleanly.
struct parsed {
    bool ok;
    int wide;
    int high;
    std::vector<record> records;
};

// Takes an encrypted file apart with the container's readers, and holds it
// to the text that encrypt renders for each header and count field.
parsed parsefile(const std::string& bytes);

// A message as puts writes it: the text and a line end.
std::string msgline(const char* msg);

// The console lines of encrypt up to the file header.
std::string startup(long long size, int wide, int high, long long last, bool shortlast = false);

// The prompts and answers for n rejected passwords.
std::string rejected(int n);

// The dialogue for an accepted password, after the given rejected attempts.
std::string dialogue(int rejected = 0, bool tail = false);

// The page display of a page given in row order.
std::string display(const std::string& rows, int wide, int high);

// The progress message for block n.
std::string progress(long long n);

// All that encrypt shows per block, for every record of the file.
std::string blocksshown(const parsed& p);

// All that decrypt shows per block, for n blocks.
std::string progressupto(long long n);

// What the programs report on standard error when src is a folder: a folder
// cannot be read on POSIX, and on Windows it is refused as a file is whose
// access is denied.
std::string folderrefused();

// Deterministic file contents of n bytes, rich in the bytes that text handling
// and end-of-file marks get wrong (255, 26, 13, 10, commas and digits).
std::string awkwardbytes(std::size_t n, std::uint32_t seed);
