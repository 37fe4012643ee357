// The loaded local model.
#pragma once

#include <cstdint>

struct Scanner {
  void* booster = nullptr;  // LightGBM BoosterHandle; null in Server-only mode
  int32_t num_iterations = 0;

  bool load_embedded_model();
};
