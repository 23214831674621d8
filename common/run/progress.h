// The progress message that follows each block on the console.
#pragma once

#include <cstddef>

// The room a progress message takes at most.
inline constexpr std::size_t progresssize = 48;

// Renders the progress message of block blkn into buf, of at least
// progresssize bytes, and returns its length.
std::size_t putprogress(unsigned char* buf, long long blkn);
