/*
 * Turns the parser's warning texts into features: each text is matched against the ordered pattern
 * table, the first matching pattern's flag is set, and the number of distinct patterns hit is
 * stored after the flags. extract_warnings clears the whole group, then passes each text to
 * match_warning, which scans the table in order through pattern_matches. A seen array keeps
 * repeated texts, or texts that share a pattern, from being counted twice. Texts that match no
 * pattern leave no trace in the group.
 */
#include "features/warnings.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "features/feature_steps.h"

// Order matters twice over: entry i is feature 2480 + i, and the first match
// wins, so a broad pattern listed earlier hides a narrower one listed later.
// Built last of the start-up objects, after the feature name lists.
const std::vector<std::string> PEFILE_WARNINGS __attribute__((init_priority(1003))) = {
    "AddressOfEntryPoint lies outside the sections' boundaries...",
    "Bad RVA in relocation data...",
    "Byte 0x...",
    "Corrupt header...",
    "Damaged Import Table information...",
    "Don't know how to parse LOAD_CONFIG information for non-PE32...",
    "Error, too many imported symbols...",
    "Error parsing a resource directory data entry...",
    "Error parsing export directory at RVA...",
    "Error parsing resource of type RT_STRING at...",
    "Error parsing StringFileInfo/VarFileInfo struct...",
    "Error parsing the Delay import directory...",
    "Error parsing the Delay import directory at RVA...",
    "Error parsing the import directory at RVA...",
    "Error parsing the import directory. Invalid Import data at RVA...",
    "Error parsing the import table. Entries go beyond bounds...",
    "Error parsing the import table. AddressOfData overlaps with THUNK_DATA for THUNK at RVA...",
    "Error parsing the import table. Invalid data at RVA...",
    "Error parsing the resources directory. Excessively nested table depth...",
    "Error parsing the resources directory. The directory contains...",
    "Error parsing the resources directory. The file contains at least...",
    "Error parsing the resources directory. Entry...",
    "Error parsing the resources directory, attempting to read entry name. Entry names overlap...",
    "Error parsing the resources directory, attempting to read entry name. Can't read unicode string at offset...",
    "Error parsing the version information, attempting to read OffsetToData with RVA...",
    "Error parsing the version information, attempting to read VS_VERSION_INFO string...",
    "Error parsing the version information, attempting to read VarFileInfo Var string...",
    "Error parsing the version information, attempting to read StringFileInfo string...",
    "Error parsing the version information, attempting to read StringTable string...",
    "Error parsing the version information, attempting to read StringTable Key string...",
    "Error parsing the version information, to read StringTable Value string...",
    "Excessive number of imports...",
    "Export directory contains more than 10 repeated entries...",
    "Failed parsing FunctionEntry of UNWIND_INFO at...",
    "Failed rendering pascal string, attempting to read from RVA 0x...",
    "Failed rendering unicode string, attempting to read from RVA 0x...",
    "Failed to process directory...",
    "FunctionEntry of UNWIND_INFO at...",
    "If SectionAlignment...",
    "If FileAlignment > 0x200 it should be a power of 2. Value...",
    "Imported symbols contain entries typical of packed executables...",
    "Invalid bdd dynamic relocation...",
    "Invalid bdd info...",
    "Invalid debug information...",
    "Invalid function override header...",
    "Invalid function override info...",
    "Invalid IMAGE_DYNAMIC_RELOCATION_TABLE information...",
    "Invalid LOAD_CONFIG information...",
    "Invalid relocation information. Can't read...",
    "Invalid relocation information. SizeOfBlock too large...",
    "Invalid relocation information. VirtualAddress outside...",
    "Invalid resources directory. Can't read...",
    "Invalid resources directory. Can't parse directory data at RVA...",
    "Invalid TLS information. Can't read...",
    "Invalid type 0x...",
    "Invalid VS_VERSION_INFO block...",
    "No parsing available for IMAGE_DYNAMIC_RELOCATION_TABLE...",
    "Overlapping offsets in relocation data...",
    "Possibly corrupt file. AddressOfEntryPoint lies outside the file...",
    "Relocating image but PE does not have (or pefile cannot parse) a DIRECTORY_ENTRY_BASERELOC...",
    "Resource size...",
    "Rich Header is malformed...",
    "Rich Header is not in Microsoft format, possibly malformed...",
    "RVA AddressOfFunctions in the export directory points to an invalid...",
    "RVA AddressOfNames in the export directory points to an invalid...",
    "RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points...",
    "SizeOfHeaders is smaller than AddressOfEntryPoint...",
    "Suspicious flags set for section...",
    "Suspicious NumberOfRvaAndSizes in the Optional Header...",
    "Suspicious value found parsing section...",
    "The Bound Imports directory exists but can't be parsed...",
    "Too many warnings parsing section. Aborting...",
    "Too many errors parsing the Delay import directory...",
    "Too many errors parsing the import directory...",
    "Too many sections...",
    "Unknown UNWIND_CODE at...",
    "Unsupported version of UNWIND_INFO...",
    "...Contents are null-bytes.",
    "...No data in the file (is this tarvexi's virtsectblXP?).",
    "...PointerToRawData points beyond the end of the file.",
    "...PointerToRawData should normally be a multiple of FileAlignment, this might imply the file is trying to confuse tools which parse this incorrectly.",
    "...SizeOfRawData is larger than file.",
    "...VirtualSize is extremely large > 256MiB",
    "...VirtualAddress is beyond 0x10000000",
    "...symbol entries. Assuming corrupt.",
    "...ordinal entries. Assuming corrupt.",
    "...Assuming corrupt.",
};

namespace {

// Positions inside the warning group: one flag per pattern, then the number
// of distinct patterns matched.
constexpr size_t WARNING_FLAGS = 87;
constexpr size_t POS_FLAGS = 0;
constexpr size_t POS_DISTINCT = POS_FLAGS + WARNING_FLAGS;
// The group holds exactly the flags plus one count slot, so it must be WARNING_FLAGS + 1 wide.
static_assert(POS_DISTINCT + 1 == WARNINGS_GROUP.size);

constexpr std::string_view ELLIPSIS = "...";

// A trailing marker makes a prefix test and a leading marker makes a suffix test. The trailing
// marker is checked first, so a pattern carrying both is treated as a prefix. A pattern with
// neither marker never matches.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  // A pattern shorter than the marker cannot carry it; this also keeps the substr calls below in
  // range.
  if (pattern.size() < ELLIPSIS.size()) return false;
  if (pattern.ends_with(ELLIPSIS)) {
    // For example, "Too many sections..." becomes the prefix "Too many sections", which matches
    // the text "Too many sections 97". A pattern that is just "..." leaves an empty prefix and
    // would match any text.
    return text.starts_with(pattern.substr(0, pattern.size() - ELLIPSIS.size()));
  }
  if (pattern.starts_with(ELLIPSIS)) return text.ends_with(pattern.substr(ELLIPSIS.size()));
  return false;
}

}  // namespace

int match_warning(const std::string& text) {
  for (size_t i = 0; i < PEFILE_WARNINGS.size(); ++i) {
    if (pattern_matches(PEFILE_WARNINGS[i], text)) return static_cast<int>(i);
  }
  return -1;
}

void extract_warnings(const PEParsed& pe, GroupSpan<WARNINGS_GROUP> out) {
  // The count slot is cleared along with the flags, so an invalid image or one with no warnings
  // yields an all-zero group.
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid || pe.warnings.empty()) return;

  // A fixed flag array stands in for the set of matched entries.
  const auto flags = out.subspan<POS_FLAGS, WARNING_FLAGS>();
  // seen is filled alongside flags, so the distinct count rises only the first time a pattern is
  // hit. For the texts "Too many sections 100", "Too many sections 100" and an unmatched text,
  // this gives one flag and a count of 1.
  std::array<bool, WARNING_FLAGS> seen{};
  unsigned distinct = 0;
  for (const std::string& text : pe.warnings) {
    const int m = match_warning(text);
    if (m < 0) continue;
    const size_t i = static_cast<size_t>(m);
    // A match at index WARNING_FLAGS or above has no slot in the group and is neither flagged nor
    // counted.
    if (i >= WARNING_FLAGS || seen[i]) continue;
    seen[i] = true;
    // flags is a view into out, so this write lands directly in the group.
    flags[i] = 1.0f;
    ++distinct;
  }
  out[POS_DISTINCT] = static_cast<float>(distinct);
}
