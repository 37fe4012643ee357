// libFuzzer target: the PE parser and the whole feature extractor on
// arbitrary bytes, as a scan path runs them (the features, then a second
// parse for the certificate test). Besides crashes, leaks and sanitizer
// reports it checks on smaller inputs that a second extraction gives the
// same vector bit for bit, which shows a read of uninitialised or stale
// state that AddressSanitizer does not report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "features/features.h"
#include "pe/pe_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<float> first(FEATURE_COUNT), second(FEATURE_COUNT);
  extract_all_features(data, size, first.data());
  {
    const PEParsed pe = parse_pe(data, size);
    (void)has_authenticode_signature(data, size, pe);
  }
  if (size <= 65536) {
    // Poison the array so that a value left unwritten shows.
    std::memset(second.data(), 0xA5, FEATURE_COUNT * sizeof(float));
    extract_all_features(data, size, second.data());
    if (std::memcmp(first.data(), second.data(), FEATURE_COUNT * sizeof(float)) != 0) std::abort();
  }
  return 0;
}
