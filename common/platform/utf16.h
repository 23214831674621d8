// The UTF-16 text of the wide interfaces of Windows, in the UTF-8 that the
// programs work with: the command line split into its arguments, names turned
// into wide names, and the keys typed at a console turned into the bytes that
// a POSIX terminal gives for the same keys. Plain standard C++, so that every
// system builds it and its tests run everywhere; in the programs only the
// Windows implementation of the platform layer uses it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The UTF-8 of UTF-16 text. A surrogate without its partner becomes U+FFFD,
// as the conversions of Windows make it.
std::string utf8of(const std::u16string& w);

// The UTF-16 of UTF-8 text. Each byte that is not part of a well-formed
// sequence (a stray continuation byte, a sequence cut short, too long a form,
// a surrogate or a value past U+10FFFF) becomes U+FFFD.
std::u16string utf16of(const std::string& s);

// The arguments of a command line, the program's name first, by the rules of
// the C run-time library of Windows: arguments are separated by spaces and
// tabs; double quotes group what they enclose into one argument and are
// dropped, and inside them a pair of double quotes gives one and ends the
// quoted part; backslashes are taken as they are unless they come before a
// double quote: then each pair gives one backslash, and an odd one left over
// makes the double quote a plain character. The program's name ends at the
// first space or tab outside double quotes and keeps its backslashes as they
// are. A command line that ends inside double quotes ends its last argument.
std::vector<std::u16string> splitargs(const std::u16string& line);

// Where the reading of a console stands between pieces of typed text.
struct typing {
    char16_t high;  // a high surrogate whose low half has not come yet, or 0
    bool linestart; // the next unit starts a line
    bool ended;     // Ctrl-Z began a line: the input has ended
};

// The start of a console's typed text.
inline constexpr typing typingstart{0, true, false};

// Turns n UTF-16 units typed at a console into the bytes that a POSIX
// terminal gives for the same keys: their UTF-8, the line ends as they come
// (carriage return and line feed). Ctrl-Z (U+001A) at the start of a line ends
// the input, as Ctrl-D does at a terminal: nothing after it is given, and
// every later call gives nothing. A surrogate pair may be split between two
// calls. out has room for 3 bytes per unit and 3 more; returns the bytes
// written there.
std::size_t typedbytes(typing* t, const char16_t* w, std::size_t n, unsigned char* out);
