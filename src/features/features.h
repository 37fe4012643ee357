// The 2568-value feature vector of a file image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FEATURE_COUNT = 2568;

// Zeroes out[0..FEATURE_COUNT) and fills it from the image, PE or not.
void extract_all_features(const uint8_t* data, uint64_t size, float* out);
