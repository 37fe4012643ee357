// The loaded local model.
#pragma once

#include <cstdint>
#include <memory>

#include "app/options.h"

// Frees a LightGBM booster (a BoosterHandle).
struct BoosterDeleter {
  void operator()(void* booster) const;
};
using BoosterPtr = std::unique_ptr<void, BoosterDeleter>;

// Move-only: the booster has one owner, which frees it.
struct Scanner {
  BoosterPtr booster;  // null in Server-only mode
  int32_t num_iterations = 0;

  bool load_embedded_model();
};

// The model step of a run: nothing in Server-only mode, else the "-m" file or
// the embedded model, with the verbose messages. On failure the messages are
// on standard error and false is returned (the run ends with exit code 2).
bool load_model_step(Scanner& scanner, const Options& opts);

