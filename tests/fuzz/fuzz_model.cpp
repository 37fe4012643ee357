// libFuzzer target: loading a model as the scanner does it, on arbitrary
// text: the text check, LightGBM's load of the checked text, and one
// prediction per row pattern. Besides crashes and hangs it stops on:
// - a checked text that reads differently when checked again (the plain form
//   must be a fixed point of the check);
// - a checked text that LightGBM refuses: the check and LightGBM's reader
//   disagree, so the check is not reading the text as LightGBM does;
// - a prediction that fails, or writes more than the one score.
#include <LightGBM/c_api.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/model_text.h"
#include "features/features.h"

namespace {

void quiet_log(const char*) {}

constexpr int OUT_SLOTS = 8;
constexpr double UNTOUCHED = -12345.0;

void predict_or_abort(void* booster, const float* row) {
  double out[OUT_SLOTS];
  for (double& d : out) d = UNTOUCHED;
  int64_t len = 0;
  if (LGBM_BoosterPredictForMatSingleRow(booster, row, C_API_DTYPE_FLOAT32,
                                         static_cast<int32_t>(FEATURE_COUNT), 1,
                                         C_API_PREDICT_NORMAL, 0, -1, "", &len, out) != 0 ||
      len != 1) {
    std::abort();
  }
  for (int i = 1; i < OUT_SLOTS; ++i) {
    if (out[i] != UNTOUCHED) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LGBM_RegisterLogCallback(quiet_log);
  LGBM_SetMaxThreads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string checked, why;
  if (!check_model_text(text, checked, why)) return 0;
  std::string again;
  if (!check_model_text(checked, again, why) || again != checked) std::abort();

  void* booster = nullptr;
  int iterations = 0;
  if (LGBM_BoosterLoadModelFromString(checked.c_str(), &iterations, &booster) != 0) std::abort();
  static float zeros[FEATURE_COUNT];
  static float mixed[FEATURE_COUNT];
  for (size_t i = 0; i < FEATURE_COUNT; ++i) {
    // Negative, fractional, large and category-like values across the row.
    mixed[i] = static_cast<float>(static_cast<int>((i * 37) % 101) - 50) * (i % 3 == 0 ? 1e6f : 0.5f);
  }
  predict_or_abort(booster, zeros);
  predict_or_abort(booster, mixed);
  LGBM_BoosterFree(booster);
  return 0;
}
