/*
 * Byte-level helpers: C-locale lowercasing through ascii_lower, a bounded read of a NUL-terminated
 * string, byte histograms and Shannon entropy. calc_entropy builds counts with count_bytes and
 * hands them to entropy_from_counts, so entropy computed from stored counts follows the same
 * summation.
 */
#include "pe/byte_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void tolower_in_place(std::string& s) {
  for (char& c : s) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
}

std::string tolower_str(const std::string& s) {
  std::string out(s);
  tolower_in_place(out);
  return out;
}

std::string read_cstring(const uint8_t* data, uint64_t size, uint64_t offset, uint64_t max_len) {
  if (offset >= size) return {};
  // The read stops at the image end or at max_len, whichever comes first. For example, size 10,
  // offset 8 and max_len 5 give avail 2. With no NUL in that window, all avail bytes are returned.
  const uint64_t avail = std::min(size - offset, max_len);
  const uint8_t* p = data + offset;
  const void* nul = std::memchr(p, 0, avail);
  const uint64_t len = nul ? static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - p) : avail;
  return std::string(reinterpret_cast<const char*>(p), len);
}

void count_bytes(const uint8_t* p, uint64_t n, uint64_t counts[256]) {
  // Below 4096 bytes a single table is used directly.
  if (n < 4096) {
    for (uint64_t i = 0; i < n; ++i) ++counts[p[i]];
    return;
  }
  // Four tables break the store-to-load chain on runs of one byte value.
  uint64_t c[4][256] = {};
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++c[0][p[i]];
    ++c[1][p[i + 1]];
    ++c[2][p[i + 2]];
    ++c[3][p[i + 3]];
  }
  // The 0 to 3 leftover bytes go into table 0.
  for (; i < n; ++i) ++c[0][p[i]];
  // The results are added to whatever counts already holds, not written over it.
  for (int b = 0; b < 256; ++b) counts[b] += c[0][b] + c[1][b] + c[2][b] + c[3][b];
}

double entropy_from_counts(const uint64_t counts[256], uint64_t n) {
  // This guard avoids dividing by zero. The result ranges from 0 up to 8 bits, the maximum when
  // all 256 values occur equally often.
  if (n == 0) return 0.0;
  const double dn = static_cast<double>(n);
  double h = 0.0;
  for (int b = 0; b < 256; ++b) {
    if (counts[b] == 0) continue;
    const double p = static_cast<double>(counts[b]) / dn;
    h = h - p * std::log2(p);
  }
  return h;
}

double calc_entropy(const uint8_t* data, uint64_t n) {
  if (n == 0) return 0.0;
  // The counts must start at zero because count_bytes only adds to them.
  uint64_t counts[256] = {};
  count_bytes(data, n, counts);
  return entropy_from_counts(counts, n);
}
