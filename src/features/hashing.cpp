#include "features/hashing.h"

namespace {

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t murmurhash3_x86_32(const void* key, int32_t len, uint32_t seed) {
  // Bytes are read as unsigned: a signed-char tail would give other hashes
  // (and bins) for names with bytes >= 0x80.
  // The length is the string size taken as a 32-bit value; read back as
  // unsigned, a size from 2^31 up still covers the bytes it names.
  const uint8_t* data = static_cast<const uint8_t*>(key);
  const uint32_t n = static_cast<uint32_t>(len);
  const uint32_t nblocks = n / 4;
  constexpr uint32_t c1 = 0xcc9e2d51u;
  constexpr uint32_t c2 = 0x1b873593u;

  uint32_t h1 = seed;
  for (uint32_t i = 0; i < nblocks; ++i) {
    const uint8_t* p = data + 4 * static_cast<uint64_t>(i);
    uint32_t k1 = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                  (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64u;
  }

  const uint8_t* tail = data + 4 * static_cast<uint64_t>(nblocks);
  uint32_t k1 = 0;
  switch (n & 3) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
      break;
    default:
      break;
  }

  h1 ^= n;
  return fmix32(h1);
}

uint32_t hash_bin(uint32_t hash, uint32_t n) {
  // Magnitude in unsigned arithmetic: -2^31 stays 2^31 instead of
  // overflowing a signed abs().
  const uint32_t magnitude = hash_negative(hash) ? 0u - hash : hash;
  return n == 0 ? 0 : magnitude % n;
}

std::vector<float> FeatureHasher::transform_strings(const std::vector<std::string>& strings) const {
  std::vector<float> bins(static_cast<size_t>(n_features > 0 ? n_features : 0), 0.0f);
  if (n_features < 1) return bins;  // no bin to add to
  const uint32_t n = static_cast<uint32_t>(n_features);
  for (const std::string& s : strings) {
    const uint32_t h = murmurhash3_x86_32(s);
    const float v = (alternate_sign && hash_negative(h)) ? -1.0f : 1.0f;
    bins[hash_bin(h, n)] += v;
  }
  return bins;
}
