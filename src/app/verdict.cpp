// The local verdict: one dense-row prediction, the threshold and the
// signed-file override.
#include "app/verdict.h"

#include <LightGBM/c_api.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/intake.h"
#include "app/terminal_text.h"
#include "features/features.h"
#include "pe/pe_parser.h"

static_assert(std::endian::native == std::endian::little,
              "the feature dump is written as the in-memory floats");

namespace {

// Writes size bytes to path, created or cut to zero length: 0, or why not
// (an errno value). A failed write leaves the path as it stands; it may be a
// device or someone else's file, so it is not ours to remove.
int write_whole_file(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, static_cast<const char*>(data), size) ? 0 : errno;
  // Some file systems report a failed write only here.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int dump_feature_vector(const float* features, const Options& opts) {
  if (!opts.dump_features || opts.dump_path.empty()) return 0;
  if (const int err = write_whole_file(opts.dump_path, features, FEATURE_COUNT * sizeof(float))) {
    return err;
  }
  if (opts.verbose) {
    std::printf("Features dumped to: %s\n",
                shown_name(opts.dump_path, opts.stdout_is_terminal).c_str());
  }
  return 0;
}

void apply_local_verdict(const Scanner& scanner, const float* features, const uint8_t* image,
                         uint64_t size, const Options& opts, bool print_override, ScanResult& r) {
  int64_t out_len = 0;
  double score = 0.0;
  const int rc = LGBM_BoosterPredictForMatSingleRow(
      scanner.booster.get(), features, C_API_DTYPE_FLOAT32, static_cast<int32_t>(FEATURE_COUNT),
      /*is_row_major=*/1, C_API_PREDICT_NORMAL, /*start_iteration=*/0, /*num_iteration=*/-1, "",
      &out_len, &score);
  if (rc != 0) {
    std::fprintf(stderr, "Prediction error: %s\n", LGBM_GetLastError());
    r.score = -1.0;
    r.is_error = true;
    r.error = "Prediction failed";
    return;
  }
  r.score = score;
  // A negative score cannot be a probability; NaN cannot be compared with the
  // threshold at all. Both mean the model is not one we can decide with.
  if (score < 0.0 || std::isnan(score)) {
    r.is_error = true;
    r.error = "Prediction failed";
    return;
  }
  r.is_malicious = score >= opts.threshold;
  if (!r.is_malicious || score >= SIGNED_OVERRIDE_CEILING) return;

  // The extractor's parse is not kept, so the Authenticode test parses again;
  // only files in the band [threshold, 0.999) pay for it.
  bool is_signed = false;
  {
    const PEParsed pe = parse_pe(image, size);
    is_signed = has_authenticode_signature(image, size, pe);
  }
  if (is_signed) {
    r.is_malicious = false;
    if (print_override && opts.verbose) {
      std::printf("[Signed override] %s (score: %.6f, has Authenticode)\n",
                  shown_name(r.path, opts.stdout_is_terminal).c_str(), score);
    }
  }
}
