// Checks of one feature group written into a vector pre-filled with a
// sentinel, so that a step writing outside its group shows up.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "features/features.h"

constexpr float SENTINEL = -7.0f;

// One value more than the vector: the last group's step must not write past
// the end either.
inline std::vector<float> sentinel_vector() { return std::vector<float>(FEATURE_COUNT + 1, SENTINEL); }

// Checks [first, end): the listed indexes hold their values, every other
// index of the range is 0.0, and the neighbours outside are untouched.
inline void expect_group(const std::vector<float>& v, int first, int end,
                         const std::map<int, float>& nonzero) {
  for (int i = first; i < end; ++i) {
    const auto it = nonzero.find(i);
    EXPECT_EQ(v[i], it == nonzero.end() ? 0.0f : it->second) << "index " << i;
  }
  EXPECT_EQ(v[first - 1], SENTINEL);
  EXPECT_EQ(v[end], SENTINEL);
}
