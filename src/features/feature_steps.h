// The group steps of extract_all_features, one per feature group, and the
// first index of each group in the vector.
#pragma once

#include <cstdint>

#include "pe/pe_parser.h"

constexpr int GENERAL_OFFSET = 0;          // 7 values
constexpr int HISTOGRAM_OFFSET = 7;        // 256
constexpr int BYTEENTROPY_OFFSET = 263;    // 256
constexpr int STRINGS_OFFSET = 519;        // 177
constexpr int HEADER_OFFSET = 696;         // 74
constexpr int SECTION_OFFSET = 770;        // 224
constexpr int IMPORTS_OFFSET = 994;        // 1282
constexpr int EXPORTS_OFFSET = 2276;       // 129
constexpr int DATADIR_OFFSET = 2405;       // 34
constexpr int RICH_OFFSET = 2439;          // 33
constexpr int AUTHENTICODE_OFFSET = 2472;  // 8
constexpr int WARNINGS_OFFSET = 2480;      // 88

// Raw-byte groups. `out` is the whole vector for general/histogram and the
// group's first element for byteentropy and strings.
void extract_general(const uint8_t* data, uint64_t size, bool valid, float* out);
void extract_histogram(const uint8_t* data, uint64_t size, float* out);
void extract_byteentropy(const uint8_t* data, uint64_t size, float* out);
void extract_strings(const uint8_t* data, uint64_t size, float* out);

// One row of the string-pattern table: a substring (kind 0) or a detector
// (kinds 1-7: Base58 wallet, MAC address, IPv4, IPv6, URL prefix, registry
// prefix, drive path). Row i is vector index STRINGS_OFFSET + 100 + i.
struct StringPattern {
  const char* name;
  const char* pattern;  // nullptr in detector rows
  uint64_t length;
  bool case_insensitive;
  int32_t kind;
};
constexpr int STRING_PATTERN_COUNT = 77;
extern const StringPattern STRING_PATTERNS[STRING_PATTERN_COUNT];

// Record-based groups. `vec` is the whole feature vector; each step writes
// only its own group's indexes. `out` (extract_section) is element 770.
void extract_header(const PEParsed& pe, float* vec);
void extract_section(const uint8_t* data, uint64_t size, const PEParsed& pe, float* out);
void extract_imports(const PEParsed& pe, float* vec);
void extract_exports(const PEParsed& pe, float* vec);
void extract_datadirectories(const PEParsed& pe, float* vec);
void extract_richheader(const PEParsed& pe, float* vec);
void extract_authenticode(const uint8_t* data, uint64_t size, const PEParsed& pe, float* vec);
void extract_warnings(const PEParsed& pe, float* vec);
