// A cell as the page display shows it, the one rule that the display and the
// kernels that render its rows share.
#pragma once

#include <cstdint>

// A byte below showfloor is shown as showstar, any other as it is.
inline constexpr std::uint8_t showfloor = 30;
inline constexpr std::uint8_t showstar = '*';
constexpr std::uint8_t showcell(std::uint8_t c) {
    return c < showfloor ? showstar : c;
}
