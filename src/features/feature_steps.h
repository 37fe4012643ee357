// The group steps of extract_all_features, one per feature group, and the
// place of each group in the vector. Every step gets a fixed-size span of
// exactly its own group, so it cannot reach another group's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "features/features.h"
#include "pe/pe_parser.h"

// First index of each group in the vector.
constexpr int GENERAL_OFFSET = 0;
constexpr int HISTOGRAM_OFFSET = 7;
constexpr int BYTEENTROPY_OFFSET = 263;
constexpr int STRINGS_OFFSET = 519;
constexpr int HEADER_OFFSET = 696;
constexpr int SECTION_OFFSET = 770;
constexpr int IMPORTS_OFFSET = 994;
constexpr int EXPORTS_OFFSET = 2276;
constexpr int DATADIR_OFFSET = 2405;
constexpr int RICH_OFFSET = 2439;
constexpr int AUTHENTICODE_OFFSET = 2472;
constexpr int WARNINGS_OFFSET = 2480;

// A group of the vector: its first index and its number of values.
struct FeatureGroup {
  size_t offset;
  size_t size;
};

inline constexpr FeatureGroup GENERAL_GROUP{GENERAL_OFFSET, 7};
inline constexpr FeatureGroup HISTOGRAM_GROUP{HISTOGRAM_OFFSET, 256};
inline constexpr FeatureGroup BYTEENTROPY_GROUP{BYTEENTROPY_OFFSET, 256};
inline constexpr FeatureGroup STRINGS_GROUP{STRINGS_OFFSET, 177};
inline constexpr FeatureGroup HEADER_GROUP{HEADER_OFFSET, 74};
inline constexpr FeatureGroup SECTION_GROUP{SECTION_OFFSET, 224};
inline constexpr FeatureGroup IMPORTS_GROUP{IMPORTS_OFFSET, 1282};
inline constexpr FeatureGroup EXPORTS_GROUP{EXPORTS_OFFSET, 129};
inline constexpr FeatureGroup DATADIR_GROUP{DATADIR_OFFSET, 34};
inline constexpr FeatureGroup RICH_GROUP{RICH_OFFSET, 33};
inline constexpr FeatureGroup AUTHENTICODE_GROUP{AUTHENTICODE_OFFSET, 8};
inline constexpr FeatureGroup WARNINGS_GROUP{WARNINGS_OFFSET, 88};

// The groups in vector order; each starts where the one before it ends and
// the last ends at FEATURE_COUNT.
inline constexpr FeatureGroup FEATURE_GROUPS[] = {
    GENERAL_GROUP, HISTOGRAM_GROUP, BYTEENTROPY_GROUP, STRINGS_GROUP, HEADER_GROUP,       SECTION_GROUP,
    IMPORTS_GROUP, EXPORTS_GROUP,   DATADIR_GROUP,     RICH_GROUP,    AUTHENTICODE_GROUP, WARNINGS_GROUP,
};
consteval bool groups_tile_vector() {
  size_t next = 0;
  for (const FeatureGroup& g : FEATURE_GROUPS) {
    if (g.offset != next || g.size == 0) return false;
    next += g.size;
  }
  return next == FEATURE_COUNT;
}
static_assert(groups_tile_vector(), "the feature groups must tile the vector exactly");

// The values of group G, and how to cut them out of a whole vector.
template <FeatureGroup G>
using GroupSpan = std::span<float, G.size>;
using FeatureSpan = std::span<float, FEATURE_COUNT>;

template <FeatureGroup G>
GroupSpan<G> group_span(FeatureSpan vec) {
  return vec.subspan<G.offset, G.size>();
}

// Raw-byte groups.
void extract_general(const uint8_t* data, uint64_t size, bool valid, GroupSpan<GENERAL_GROUP> out);
void extract_histogram(const uint8_t* data, uint64_t size, GroupSpan<HISTOGRAM_GROUP> out);
void extract_byteentropy(const uint8_t* data, uint64_t size, GroupSpan<BYTEENTROPY_GROUP> out);
void extract_strings(const uint8_t* data, uint64_t size, GroupSpan<STRINGS_GROUP> out);

// One row of the string-pattern table: a substring (kind 0) or a detector
// (kinds 1-7: Base58 wallet, MAC address, IPv4, IPv6, URL prefix, registry
// prefix, drive path). Row i is value 100 + i of the string group.
struct StringPattern {
  const char* name;
  const char* pattern;  // nullptr in detector rows
  uint64_t length;
  bool case_insensitive;
  int32_t kind;
};
constexpr int STRING_PATTERN_COUNT = 77;
extern const StringPattern STRING_PATTERNS[STRING_PATTERN_COUNT];

// Record-based groups. Each step first zeroes its whole group.
void extract_header(const PEParsed& pe, GroupSpan<HEADER_GROUP> out);
void extract_section(const uint8_t* data, uint64_t size, const PEParsed& pe, GroupSpan<SECTION_GROUP> out);
void extract_imports(const PEParsed& pe, GroupSpan<IMPORTS_GROUP> out);
void extract_exports(const PEParsed& pe, GroupSpan<EXPORTS_GROUP> out);
void extract_datadirectories(const PEParsed& pe, GroupSpan<DATADIR_GROUP> out);
void extract_richheader(const PEParsed& pe, GroupSpan<RICH_GROUP> out);
void extract_authenticode(const uint8_t* data, uint64_t size, const PEParsed& pe, GroupSpan<AUTHENTICODE_GROUP> out);
void extract_warnings(const PEParsed& pe, GroupSpan<WARNINGS_GROUP> out);
