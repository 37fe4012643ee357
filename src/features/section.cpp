#include <algorithm>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/hashing.h"
#include "pe/byte_helpers.h"
#include "pe/pe_format.h"
#include "pe/pe_names.h"

namespace {

constexpr int SECTION_COUNT = 224;
constexpr uint32_t PAIR_BINS = 50;
constexpr uint32_t ENTRY_BINS = 10;

// Group positions (index - 770).
constexpr int POS_EXTREMES = 5;
constexpr int POS_RAW_SIZE_PAIRS = 11;
constexpr int POS_VIRTUAL_SIZE_PAIRS = 61;
constexpr int POS_ENTROPY_PAIRS = 111;
constexpr int POS_FLAG_STRINGS = 161;
constexpr int POS_ENTRY_NAME = 211;
constexpr int POS_OVERLAY = 221;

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
inline void add_signed(float* bins, uint32_t n, uint32_t h, float v) {
  bins[hash_bin(h, n)] += hash_negative(h) ? -v : v;
}

inline double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
inline double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

void extract_section(const uint8_t* data, uint64_t size, const PEParsed& pe, float* out) {
  std::fill(out, out + SECTION_COUNT, 0.0f);
  if (!pe.valid || pe.sections.empty()) return;

  const size_t count = pe.sections.size();
  std::vector<double> entropies, raw_ratios, raw_virtual_ratios;
  entropies.reserve(count + 2);
  raw_ratios.reserve(count + 2);
  raw_virtual_ratios.reserve(count + 1);

  int32_t zero_raw = 0, unnamed = 0, read_exec = 0, writable = 0;
  float* raw_size_bins = out + POS_RAW_SIZE_PAIRS;
  float* virtual_size_bins = out + POS_VIRTUAL_SIZE_PAIRS;
  float* entropy_bins = out + POS_ENTROPY_PAIRS;
  float* flag_bins = out + POS_FLAG_STRINGS;
  std::string flag_string;

  // One pass does the counting and the hashing: each hashed list is still
  // added in section order and, within a section, in flag-table order.
  for (const PESection& s : pe.sections) {
    if (s.SizeOfRawData == 0) ++zero_raw;
    if (s.name.empty()) ++unnamed;

    const std::vector<std::string> flags = section_char_flags(s.Characteristics);
    bool has_read = false, has_exec = false, has_write = false;
    for (const std::string& f : flags) {
      if (f == "MEM_READ") has_read = true;
      else if (f == "MEM_EXECUTE") has_exec = true;
      else if (f == "MEM_WRITE") has_write = true;
    }
    if (has_read && has_exec) ++read_exec;
    if (has_write) ++writable;

    entropies.push_back(s.entropy);
    raw_ratios.push_back(size ? static_cast<double>(s.SizeOfRawData) / static_cast<double>(size) : 0.0);
    raw_virtual_ratios.push_back(
        s.VirtualSize ? static_cast<double>(s.SizeOfRawData) / static_cast<double>(s.VirtualSize) : 0.0);

    // Pair values are rounded to float before they are added.
    const uint32_t h = murmurhash3_x86_32(s.name);
    add_signed(raw_size_bins, PAIR_BINS, h, static_cast<float>(s.SizeOfRawData));
    add_signed(virtual_size_bins, PAIR_BINS, h, static_cast<float>(s.VirtualSize));
    add_signed(entropy_bins, PAIR_BINS, h, static_cast<float>(s.entropy));

    for (const std::string& f : flags) {
      flag_string.assign(s.name);
      flag_string += ':';
      flag_string += f;
      add_signed(flag_bins, PAIR_BINS, murmurhash3_x86_32(flag_string), 1.0f);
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

  out[0] = static_cast<float>(static_cast<int32_t>(count));
  out[1] = static_cast<float>(zero_raw);
  out[2] = static_cast<float>(unnamed);
  out[3] = static_cast<float>(read_exec);
  out[4] = static_cast<float>(writable);
  float* ext = out + POS_EXTREMES;
  ext[0] = static_cast<float>(largest(entropies));
  ext[1] = static_cast<float>(smallest(entropies));
  ext[2] = static_cast<float>(largest(raw_ratios));
  ext[3] = static_cast<float>(smallest(raw_ratios));
  ext[4] = static_cast<float>(largest(raw_virtual_ratios));
  ext[5] = static_cast<float>(smallest(raw_virtual_ratios));

  // No entry name means the empty string, whose hash is 0.
  const std::string* entry = entry_section_name(pe);
  const uint32_t entry_hash = entry ? murmurhash3_x86_32(*entry) : murmurhash3_x86_32(nullptr, 0, 0);
  add_signed(out + POS_ENTRY_NAME, ENTRY_BINS, entry_hash, 1.0f);

  out[POS_OVERLAY] = static_cast<float>(pe.overlay_size);
  out[POS_OVERLAY + 1] = static_cast<float>(overlay_ratio);
  out[POS_OVERLAY + 2] = static_cast<float>(overlay_entropy);
}
