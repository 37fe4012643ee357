// Local scoring and the verdict rule shared by Solo and Cascade scanning.
#pragma once

#include <cstdint>

#include "app/model.h"
#include "app/options.h"
#include "app/scan_result.h"

// Score from which a flagged file stays malicious without the Authenticode test.
constexpr double SIGNED_OVERRIDE_CEILING = 0.999;

// Scores `features` with the scanner's booster and applies the threshold and
// the signed-file override to r (score, is_malicious, is_error, error).
// `image` is the file's bytes, parsed again only for the Authenticode test.
// With print_override, the verbose "[Signed override]" line is written.
void apply_local_verdict(const Scanner& scanner, const float* features, const uint8_t* image,
                         uint64_t size, const Options& opts, bool print_override, ScanResult& r);

// With --dump-features and a path: writes the vector there as raw
// little-endian float32, then with verbose names the path on standard output.
// Returns 0, or why the file could not be opened, written or closed (an errno
// value; nothing is printed then, and the path keeps what the failure left).
int dump_feature_vector(const float* features, const Options& opts);
