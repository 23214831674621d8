// The ranges of widths into which the tests of every geometry are cut where
// they take long (a few minutes each under an emulator), so that CTest runs
// the pieces side by side: a piece checks the widths of its range with every
// height, and together the ranges hold every width, with about as many cells
// each.
#pragma once

#include <string>

#include <gtest/gtest.h>

struct widths {
    int first;
    int last;
};

inline constexpr widths widthpieces[] = {{2, 36},  {37, 50}, {51, 62}, {63, 71},
                                         {72, 79}, {80, 87}, {88, 94}, {95, 100}};

// The name of a piece in the test's name: wide2to36.
inline std::string widthsname(const testing::TestParamInfo<widths>& w) {
    return "wide" + std::to_string(w.param.first) + "to" + std::to_string(w.param.last);
}
