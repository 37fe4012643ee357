#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/hashing.h"
#include "pe/byte_helpers.h"
#include "pe/pe_format.h"
#include "pe/pe_names.h"

namespace {

constexpr uint32_t PAIR_BINS = 50;
constexpr uint32_t ENTRY_BINS = 10;

// Positions inside the section group.
constexpr size_t POS_SECTION_COUNT = 0;
constexpr size_t POS_ZERO_RAW = 1;
constexpr size_t POS_UNNAMED = 2;
constexpr size_t POS_READ_EXECUTE = 3;
constexpr size_t POS_WRITABLE = 4;
constexpr size_t POS_EXTREMES = 5;  // largest and smallest of three lists
constexpr size_t EXTREME_COUNT = 6;
constexpr size_t POS_RAW_SIZE_PAIRS = POS_EXTREMES + EXTREME_COUNT;
constexpr size_t POS_VIRTUAL_SIZE_PAIRS = POS_RAW_SIZE_PAIRS + PAIR_BINS;
constexpr size_t POS_ENTROPY_PAIRS = POS_VIRTUAL_SIZE_PAIRS + PAIR_BINS;
constexpr size_t POS_FLAG_STRINGS = POS_ENTROPY_PAIRS + PAIR_BINS;
constexpr size_t POS_ENTRY_NAME = POS_FLAG_STRINGS + PAIR_BINS;
constexpr size_t POS_OVERLAY = POS_ENTRY_NAME + ENTRY_BINS;  // size, ratio, entropy
constexpr size_t OVERLAY_COUNT = 3;
static_assert(POS_OVERLAY + OVERLAY_COUNT == SECTION_GROUP.size);

// Name of the section holding the entry point (by VirtualSize only), or of
// the first executable section when that is missing or unnamed.
const std::string* entry_section_name(const PEParsed& pe) {
  const uint32_t ep = pe.AddressOfEntryPoint;
  for (const PESection& s : pe.sections) {
    // The end wraps at 2^32 like the 32-bit field sum; a wrapped range holds nothing.
    const uint32_t end = s.VirtualAddress + s.VirtualSize;
    if (s.VirtualAddress <= ep && ep < end) {
      if (!s.name.empty()) return &s.name;
      break;
    }
  }
  for (const PESection& s : pe.sections) {
    if (s.Characteristics & SCN_MEM_EXECUTE) return &s.name;
  }
  return nullptr;
}

// Signed add of one value into the bin of hash h.
template <size_t N>
inline void add_signed(std::span<float, N> bins, uint32_t h, float v) {
  bins[hash_bin(h, static_cast<uint32_t>(N))] += hash_negative(h) ? -v : v;
}

inline double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
inline double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

void extract_section(const uint8_t* data, uint64_t size, const PEParsed& pe, GroupSpan<SECTION_GROUP> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid || pe.sections.empty()) return;

  const size_t count = pe.sections.size();
  std::vector<double> entropies, raw_ratios, raw_virtual_ratios;
  entropies.reserve(count + 2);
  raw_ratios.reserve(count + 2);
  raw_virtual_ratios.reserve(count + 1);

  int32_t zero_raw = 0, unnamed = 0, read_exec = 0, writable = 0;
  const auto raw_size_bins = out.subspan<POS_RAW_SIZE_PAIRS, PAIR_BINS>();
  const auto virtual_size_bins = out.subspan<POS_VIRTUAL_SIZE_PAIRS, PAIR_BINS>();
  const auto entropy_bins = out.subspan<POS_ENTROPY_PAIRS, PAIR_BINS>();
  const auto flag_bins = out.subspan<POS_FLAG_STRINGS, PAIR_BINS>();
  std::string flag_string;

  // One pass does the counting and the hashing: each hashed list is still
  // added in section order and, within a section, in flag-table order.
  for (const PESection& s : pe.sections) {
    if (s.SizeOfRawData == 0) ++zero_raw;
    if (s.name.empty()) ++unnamed;

    // The three memory flags are single bits, listed exactly when set.
    if ((s.Characteristics & SCN_MEM_READ) && (s.Characteristics & SCN_MEM_EXECUTE)) ++read_exec;
    if (s.Characteristics & SCN_MEM_WRITE) ++writable;

    entropies.push_back(s.entropy);
    raw_ratios.push_back(size ? static_cast<double>(s.SizeOfRawData) / static_cast<double>(size) : 0.0);
    raw_virtual_ratios.push_back(
        s.VirtualSize ? static_cast<double>(s.SizeOfRawData) / static_cast<double>(s.VirtualSize) : 0.0);

    // Pair values are rounded to float before they are added.
    const uint32_t h = murmurhash3_x86_32(s.name);
    add_signed(raw_size_bins, h, static_cast<float>(s.SizeOfRawData));
    add_signed(virtual_size_bins, h, static_cast<float>(s.VirtualSize));
    add_signed(entropy_bins, h, static_cast<float>(s.entropy));

    for (const std::string& f : section_char_flags(s.Characteristics)) {
      flag_string.assign(s.name);
      flag_string += ':';
      flag_string += f;
      add_signed(flag_bins, murmurhash3_x86_32(flag_string), 1.0f);
    }
  }

  double overlay_entropy = 0.0, overlay_ratio = 0.0;
  const uint64_t ov_off = pe.overlay_offset, ov_size = pe.overlay_size;
  if (ov_size > 0 && ov_off <= size && ov_size <= size - ov_off) {
    overlay_entropy = calc_entropy(data + ov_off, ov_size);
    overlay_ratio = static_cast<double>(ov_size) / static_cast<double>(size);
  }
  entropies.push_back(overlay_entropy);
  entropies.push_back(0.0);
  raw_ratios.push_back(overlay_ratio);
  raw_ratios.push_back(0.0);
  raw_virtual_ratios.push_back(0.0);

  out[POS_SECTION_COUNT] = static_cast<float>(static_cast<int32_t>(count));
  out[POS_ZERO_RAW] = static_cast<float>(zero_raw);
  out[POS_UNNAMED] = static_cast<float>(unnamed);
  out[POS_READ_EXECUTE] = static_cast<float>(read_exec);
  out[POS_WRITABLE] = static_cast<float>(writable);
  const auto ext = out.subspan<POS_EXTREMES, EXTREME_COUNT>();
  ext[0] = static_cast<float>(largest(entropies));
  ext[1] = static_cast<float>(smallest(entropies));
  ext[2] = static_cast<float>(largest(raw_ratios));
  ext[3] = static_cast<float>(smallest(raw_ratios));
  ext[4] = static_cast<float>(largest(raw_virtual_ratios));
  ext[5] = static_cast<float>(smallest(raw_virtual_ratios));

  // No entry name means the empty string, whose hash is 0.
  const std::string* entry = entry_section_name(pe);
  const uint32_t entry_hash = entry ? murmurhash3_x86_32(*entry) : murmurhash3_x86_32(nullptr, 0, 0);
  add_signed(out.subspan<POS_ENTRY_NAME, ENTRY_BINS>(), entry_hash, 1.0f);

  const auto overlay = out.subspan<POS_OVERLAY, OVERLAY_COUNT>();
  overlay[0] = static_cast<float>(pe.overlay_size);
  overlay[1] = static_cast<float>(overlay_ratio);
  overlay[2] = static_cast<float>(overlay_entropy);
}
