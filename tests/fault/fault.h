// Helpers of the fault tests: small encrypted files built with the routines
// that encrypt uses, and the password that opens them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "cipher/format.h"
#include "cipher/page.h"
#include "cipher/shuffle.h"
#include "testutil.h"

inline const std::string faultpw = "correct horse battery";

// The encrypted file of src under faultpw with the given geometry, as encrypt
// writes it; the filler of a short last block repeats the block's first byte.
inline std::string encryptwith(const std::string& src, int wide, int high) {
    line code;
    keyfrom(code, faultpw);
    const std::size_t cells = static_cast<std::size_t>(wide) * high;
    std::string file = "2," + std::to_string(wide) + "," + std::to_string(high) + ",";
    static line page[maxhigh];
    for (std::size_t at = 0; at < src.size(); at += cells) {
        std::string block = src.substr(at, cells);
        std::size_t n = block.size();
        block.resize(cells, block[0]);
        putrows(page, wide, reinterpret_cast<const std::uint8_t*>(block.data()),
                static_cast<int>(cells));
        unpat(page, static_cast<std::int16_t>(wide), static_cast<std::int16_t>(high));
        shuffle_rounds(page, code, static_cast<std::int16_t>(wide),
                       static_cast<std::int16_t>(high));
        getrows(page, wide, reinterpret_cast<std::uint8_t*>(block.data()), static_cast<int>(cells));
        file += std::to_string(n) + "," + block;
    }
    return file;
}
