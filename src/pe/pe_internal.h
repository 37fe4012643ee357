// Internals of the PE parser, visible to its unit tests: the limits that
// bound the work a crafted image can demand, and the two helpers that keep
// hostile section tables from turning linear passes into quadratic ones.
#pragma once

#include <cstdint>
#include <vector>

#include "pe/pe_parser.h"

// Import walk: at most this many thunks are visited over the whole image,
// and the kept function strings may cost at most kImportBytesBudget, each
// charged as the import string the feature step builds from it (library
// name + ':' + string) plus 32 bytes of string overhead. Once either limit
// is reached the walk ends; the library being walked keeps what it has.
inline constexpr uint64_t kImportThunkBudget = 1000000;
inline constexpr uint64_t kImportBytesBudget = 64ull << 20;
// Export walk: the kept strings (names and "ordinal<n>") may cost at most
// this, each charged its length plus 32 bytes; then the walk ends.
inline constexpr uint64_t kExportBytesBudget = 32ull << 20;
inline constexpr uint64_t kStringOverhead = 32;

// Cumulative byte counts per fixed block of an image, so that the counts of
// any range come from two rows plus at most half a block at either edge.
// Used when the section table declares far more raw data than the image
// holds (overlapping sections), where counting each range would be
// quadratic. Only for images below 4 GiB (32-bit cumulative counters).
class ByteCountIndex {
 public:
  static constexpr uint64_t kBlock = 4096;
  ByteCountIndex(const uint8_t* data, uint64_t size);
  // Exact counts of the bytes in [begin, end), end <= size.
  void range_counts(uint64_t begin, uint64_t end, uint64_t counts[256]) const;

 private:
  const uint8_t* data_;
  uint64_t rows_;                // block boundaries k * kBlock <= image size
  std::vector<uint32_t> prefix_; // rows_ x 256: counts of [0, k * kBlock)
};

// rva_to_offset over a fixed section list, answered by binary search once
// the list is long: each RVA gets the first section in table order that
// rva_to_offset would take, so the results are identical.
class RvaMap {
 public:
  RvaMap(const PEParsed& pe, uint64_t size);
  uint32_t map(uint32_t rva);

 private:
  void build();
  const PEParsed& pe_;
  uint64_t size_;
  bool built_ = false;
  std::vector<uint64_t> starts_;  // segment starts, ascending, first is 0
  std::vector<int64_t> owner_;    // section index per segment, -1 for none
};
