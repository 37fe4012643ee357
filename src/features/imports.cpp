// Import and export features: hashed counts of library names, import
// strings ("library:name") and export names.
#include <string>
#include <string_view>
#include <unordered_set>

#include "features/feature_steps.h"
#include "features/hashing.h"
#include "pe/byte_helpers.h"

namespace {

constexpr int IMPORT_VALUES = 1282;
constexpr uint32_t LIBRARY_BINS = 256;
constexpr uint32_t IMPORT_BINS = 1024;
constexpr int LIBRARY_BINS_AT = IMPORTS_OFFSET + 2;                   // 996
constexpr int IMPORT_BINS_AT = LIBRARY_BINS_AT + int(LIBRARY_BINS);  // 1252
constexpr int EXPORT_VALUES = 129;
constexpr uint32_t EXPORT_BINS = 128;
constexpr int EXPORT_BINS_AT = EXPORTS_OFFSET + 1;  // 2277

uint32_t hash_bytes(std::string_view s) {
  return murmurhash3_x86_32(s.data(), static_cast<int32_t>(s.size()), 0);
}

}  // namespace

void extract_imports(const PEParsed& pe, float* vec) {
  float* out = vec + IMPORTS_OFFSET;
  for (int i = 0; i < IMPORT_VALUES; ++i) out[i] = 0.0f;
  if (!pe.valid || pe.imports.empty()) return;

  // A hostile image may list thousands of functions per library, each up to
  // the parser's name limit. The import strings are therefore never stored:
  // each one is assembled in a single reused buffer behind the lowercased
  // library prefix, hashed and dropped.
  std::unordered_set<std::string> libraries;
  std::string buf;
  uint64_t import_strings = 0;
  for (const PEImportEntry& entry : pe.imports) {
    buf.assign(entry.dll);
    tolower_in_place(buf);
    if (libraries.insert(buf).second) {
      out[LIBRARY_BINS_AT - IMPORTS_OFFSET + hash_bin(hash_bytes(buf), LIBRARY_BINS)] += 1.0f;
    }
    buf.push_back(':');
    const size_t prefix = buf.size();
    for (const std::string& name : entry.functions) {
      buf.resize(prefix);
      buf.append(name);
      out[IMPORT_BINS_AT - IMPORTS_OFFSET + hash_bin(hash_bytes(buf), IMPORT_BINS)] += 1.0f;
    }
    import_strings += entry.functions.size();
  }
  out[0] = static_cast<float>(import_strings);
  out[1] = static_cast<float>(libraries.size());
}

void extract_exports(const PEParsed& pe, float* vec) {
  float* out = vec + EXPORTS_OFFSET;
  for (int i = 0; i < EXPORT_VALUES; ++i) out[i] = 0.0f;
  if (!pe.valid || pe.exports.empty()) return;

  // The flag is the bin count, not the number of exports.
  out[0] = static_cast<float>(EXPORT_BINS);
  float* bins = vec + EXPORT_BINS_AT;
  for (const std::string& name : pe.exports) {
    const uint32_t h = hash_bytes(name);
    bins[hash_bin(h, EXPORT_BINS)] += hash_negative(h) ? -1.0f : 1.0f;
  }
}
