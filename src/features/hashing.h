// MurmurHash3-based feature hashing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

uint32_t murmurhash3_x86_32(const void* key, int32_t len, uint32_t seed);

inline uint32_t murmurhash3_x86_32(const std::string& s) {
  return murmurhash3_x86_32(s.data(), static_cast<int32_t>(s.size()), 0);
}

// Bin of a string: |h| (as unsigned, so -2^31 has magnitude 2^31) mod n.
uint32_t hash_bin(uint32_t hash, uint32_t n);
// True when the hash, read as signed 32-bit, is negative.
inline bool hash_negative(uint32_t hash) { return static_cast<int32_t>(hash) < 0; }

class FeatureHasher {
 public:
  FeatureHasher(int32_t n, bool alt_sign) : n_features(n), alternate_sign(alt_sign) {}
  std::vector<float> transform_strings(const std::vector<std::string>& strings) const;

  int32_t n_features;
  bool alternate_sign;
};
