// The feature vector's driver and its raw-byte groups: general values, byte
// histogram and byte-entropy histogram.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "features/feature_steps.h"
#include "features/features.h"
#include "pe/byte_helpers.h"
#include "pe/pe_parser.h"

namespace {

constexpr uint64_t kWindow = 2048;
constexpr uint64_t kStep = 1024;

// Adds the byte counts of p[0..n), n at most kStep, to counts and to the
// high-nibble counts nib. Four 16-bit tables break the dependency between
// neighbouring equal bytes; small enough to clear for every block.
void count_block(const uint8_t* p, uint64_t n, uint64_t counts[256], uint64_t nib[16]) {
  uint16_t t[4][256];
  std::memset(t, 0, sizeof t);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++t[0][p[i]];
    ++t[1][p[i + 1]];
    ++t[2][p[i + 2]];
    ++t[3][p[i + 3]];
  }
  for (; i < n; ++i) ++t[0][p[i]];
  for (int hi = 0; hi < 16; ++hi) {
    uint64_t sum = 0;
    for (int lo = 0; lo < 16; ++lo) {
      const int v = 16 * hi + lo;
      const uint64_t c = static_cast<uint64_t>(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
      counts[v] += c;
      sum += c;
    }
    nib[hi] += sum;
  }
}

void write_general(const uint8_t* data, uint64_t size, bool valid, double entropy, float* out) {
  out[GENERAL_OFFSET + 0] = static_cast<float>(size);
  out[GENERAL_OFFSET + 2] = valid ? 1.0f : 0.0f;
  if (size == 0) {
    out[GENERAL_OFFSET + 1] = 0.0f;
    for (int i = 3; i < 7; ++i) out[GENERAL_OFFSET + i] = 0.0f;
    return;
  }
  out[GENERAL_OFFSET + 1] = static_cast<float>(entropy);
  for (uint64_t i = 0; i < 4; ++i)
    out[GENERAL_OFFSET + 3 + i] = i < size ? static_cast<float>(data[i]) : 0.0f;
}

void write_histogram(const uint64_t counts[256], uint64_t size, float* out) {
  if (size == 0) {
    for (int b = 0; b < 256; ++b) out[HISTOGRAM_OFFSET + b] = 0.0f;
    return;
  }
  const double dn = static_cast<double>(size);
  for (int b = 0; b < 256; ++b)
    out[HISTOGRAM_OFFSET + b] = static_cast<float>(static_cast<double>(counts[b]) / dn);
}

// Entropy bin of one window's nibble counts; p = c[n] / len. For a full
// window len is 2048, so this is exactly c[n] * 2^-11.
int entropy_row(const uint64_t c[16], double len) {
  double h = 0.0;
  for (int n = 0; n < 16; ++n) {
    if (c[n] == 0) continue;
    const double p = static_cast<double>(c[n]) / len;
    h = h - std::log2(p) * p;
  }
  const double scaled = 4.0 * h;
  // Clamp in double before converting so that no value can overflow int.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 15.0) return 15;
  return static_cast<int>(scaled);
}

// One pass over the image: the counts of every byte value (into counts)
// and the byte-entropy histogram (into be, its 256 values).
//
// A window is two adjacent 1024-byte blocks, so each block is counted once
// and a window's nibble counters are the sum of its two blocks' - the same
// integers as counting the window from scratch. Integer counters hold
// exactly the whole numbers that double counters would, so every quotient
// is the same too.
void raw_byte_pass(const uint8_t* data, uint64_t size, uint64_t counts[256], float* be) {
  for (int i = 0; i < 256; ++i) counts[i] = 0;
  for (int i = 0; i < 256; ++i) be[i] = 0.0f;
  if (size == 0) return;

  uint64_t m[16][16] = {};
  if (size < kWindow) {
    uint64_t c[16] = {};
    for (uint64_t off = 0; off < size; off += kStep)
      count_block(data + off, std::min(kStep, size - off), counts, c);
    const int r = entropy_row(c, static_cast<double>(size));
    for (int n = 0; n < 16; ++n) m[r][n] += c[n];
  } else {
    const uint64_t blocks = size / kStep;  // windows = blocks - 1
    uint64_t prev[16] = {};
    count_block(data, kStep, counts, prev);
    for (uint64_t b = 1; b < blocks; ++b) {
      uint64_t cur[16] = {};
      count_block(data + b * kStep, kStep, counts, cur);
      uint64_t c[16];
      for (int n = 0; n < 16; ++n) c[n] = prev[n] + cur[n];
      const int r = entropy_row(c, static_cast<double>(kWindow));
      for (int n = 0; n < 16; ++n) m[r][n] += c[n];
      std::memcpy(prev, cur, sizeof prev);
    }
    // Bytes after the last window count for the byte histogram only.
    uint64_t unused[16] = {};
    if (blocks * kStep < size) count_block(data + blocks * kStep, size - blocks * kStep, counts, unused);
  }

  double s = 0.0;
  for (int r = 0; r < 16; ++r)
    for (int n = 0; n < 16; ++n) s += static_cast<double>(m[r][n]);
  if (!(s > 0.0)) return;
  for (int r = 0; r < 16; ++r)
    for (int n = 0; n < 16; ++n) be[16 * r + n] = static_cast<float>(static_cast<double>(m[r][n]) / s);
}

}  // namespace

void extract_general(const uint8_t* data, uint64_t size, bool valid, float* out) {
  write_general(data, size, valid, size ? calc_entropy(data, size) : 0.0, out);
}

void extract_histogram(const uint8_t* data, uint64_t size, float* out) {
  uint64_t counts[256];
  float be[256];
  raw_byte_pass(data, size, counts, be);
  write_histogram(counts, size, out);
}

void extract_byteentropy(const uint8_t* data, uint64_t size, float* out) {
  uint64_t counts[256];
  raw_byte_pass(data, size, counts, out);
}

void extract_all_features(const uint8_t* data, uint64_t size, float* out) {
  std::memset(out, 0, FEATURE_COUNT * sizeof(float));

  // The record is a local: it is released on every way out, exceptions
  // included.
  const PEParsed pe = parse_pe(data, size);
  const bool valid = pe.valid;

  // One counting pass serves the byte histogram, the whole-image entropy
  // and the byte-entropy histogram; the entropy comes from the same counts
  // through the parser's own routine, so it equals calc_entropy's result.
  uint64_t counts[256];
  raw_byte_pass(data, size, counts, out + BYTEENTROPY_OFFSET);
  const double entropy = entropy_from_counts(counts, size);
  write_general(data, size, valid, entropy, out);
  write_histogram(counts, size, out);
  extract_strings(data, size, out + STRINGS_OFFSET);
  if (valid) extract_header(pe, out);
  extract_section(data, size, pe, out + SECTION_OFFSET);
  if (valid) {
    extract_imports(pe, out);
    extract_exports(pe, out);
    extract_datadirectories(pe, out);
  }
  extract_richheader(pe, out);
  if (valid) {
    extract_authenticode(data, size, pe, out);
    extract_warnings(pe, out);
  }
}
