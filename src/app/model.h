// The loaded local model.
#pragma once

#include <cstdint>

#include "app/options.h"

struct Scanner {
  void* booster = nullptr;  // LightGBM BoosterHandle; null in Server-only mode
  int32_t num_iterations = 0;

  bool load_embedded_model();
};

// The model step of a run: nothing in Server-only mode, else the "-m" file or
// the embedded model, with the verbose messages. On failure the messages are
// on standard error and false is returned (the run ends with exit code 2).
bool load_model_step(Scanner& scanner, const Options& opts);

// Frees the booster, if any.
void release_model(Scanner& scanner);

// Sends LightGBM's own log output to standard error, keeping standard output
// for result lines. Safe to call more than once.
void route_lightgbm_log_to_stderr();
