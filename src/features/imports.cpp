// Import and export features: hashed counts of library names, import
// strings ("library:name") and export names.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "features/feature_steps.h"
#include "features/hashing.h"
#include "pe/byte_helpers.h"

namespace {

// Positions inside the import group.
constexpr uint32_t LIBRARY_BINS = 256;
constexpr uint32_t IMPORT_BINS = 1024;
constexpr size_t POS_IMPORT_STRINGS = 0;
constexpr size_t POS_LIBRARIES = 1;
constexpr size_t POS_LIBRARY_BINS = 2;
constexpr size_t POS_IMPORT_BINS = POS_LIBRARY_BINS + LIBRARY_BINS;
static_assert(POS_IMPORT_BINS + IMPORT_BINS == IMPORTS_GROUP.size);

// Positions inside the export group.
constexpr uint32_t EXPORT_BINS = 128;
constexpr size_t POS_EXPORT_FLAG = 0;
constexpr size_t POS_EXPORT_BINS = 1;
static_assert(POS_EXPORT_BINS + EXPORT_BINS == EXPORTS_GROUP.size);

uint32_t hash_bytes(std::string_view s) {
  return murmurhash3_x86_32(s.data(), static_cast<int32_t>(s.size()), 0);
}

}  // namespace

void extract_imports(const PEParsed& pe, GroupSpan<IMPORTS_GROUP> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid || pe.imports.empty()) return;

  // A hostile image may list thousands of functions per library, each up to
  // the parser's name limit. The import strings are therefore never stored:
  // each one is assembled in a single reused buffer behind the lowercased
  // library prefix, hashed and dropped.
  const auto library_bins = out.subspan<POS_LIBRARY_BINS, LIBRARY_BINS>();
  const auto import_bins = out.subspan<POS_IMPORT_BINS, IMPORT_BINS>();
  std::unordered_set<std::string> libraries;
  std::string buf;
  uint64_t import_strings = 0;
  for (const PEImportEntry& entry : pe.imports) {
    buf.assign(entry.dll);
    tolower_in_place(buf);
    if (libraries.insert(buf).second) library_bins[hash_bin(hash_bytes(buf), LIBRARY_BINS)] += 1.0f;
    buf.push_back(':');
    const size_t prefix = buf.size();
    for (const std::string& name : entry.functions) {
      buf.resize(prefix);
      buf.append(name);
      import_bins[hash_bin(hash_bytes(buf), IMPORT_BINS)] += 1.0f;
    }
    import_strings += entry.functions.size();
  }
  out[POS_IMPORT_STRINGS] = static_cast<float>(import_strings);
  out[POS_LIBRARIES] = static_cast<float>(libraries.size());
}

void extract_exports(const PEParsed& pe, GroupSpan<EXPORTS_GROUP> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid || pe.exports.empty()) return;

  // The flag is the bin count, not the number of exports.
  out[POS_EXPORT_FLAG] = static_cast<float>(EXPORT_BINS);
  const auto bins = out.subspan<POS_EXPORT_BINS, EXPORT_BINS>();
  for (const std::string& name : pe.exports) {
    const uint32_t h = hash_bytes(name);
    bins[hash_bin(h, EXPORT_BINS)] += hash_negative(h) ? -1.0f : 1.0f;
  }
}
