/*
 * Turns a parsed PE image into the fixed-order float values of the header group. extract_header
 * zeroes the group and, for a valid image, reads the COFF file-header fields from the raw
 * file_header bytes and copies the optional-header fields from the parsed image. It maps machine
 * and subsystem to positions in the global name lists, sets one value per named characteristic
 * flag, and copies sixteen DOS header words and e_lfanew. HeaderPosition fixes where each value
 * lands, and a static check ties its length to the group's size.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/name_lists.h"
#include "pe/byte_reader.h"
#include "pe/pe_format.h"
#include "pe/pe_names.h"

namespace {

// The DOS header words the group holds: e_magic to e_ovno, e_oemid and
// e_oeminfo.
constexpr uint64_t DOS_WORD_OFFSETS[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 36, 38};

// Positions inside the header group: 30 single values, then one value per
// name of the two flag lists, the DOS header words and e_lfanew.
enum HeaderPosition : size_t {
  POS_TIME_DATE_STAMP,
  POS_NUMBER_OF_SECTIONS,
  POS_NUMBER_OF_SYMBOLS,
  POS_SIZE_OF_OPTIONAL_HEADER,
  POS_POINTER_TO_SYMBOL_TABLE,
  POS_MACHINE,
  POS_SUBSYSTEM,
  POS_MAJOR_IMAGE_VERSION,
  POS_MINOR_IMAGE_VERSION,
  POS_MAJOR_LINKER_VERSION,
  POS_MINOR_LINKER_VERSION,
  POS_MAJOR_OPERATING_SYSTEM_VERSION,
  POS_MINOR_OPERATING_SYSTEM_VERSION,
  POS_MAJOR_SUBSYSTEM_VERSION,
  POS_MINOR_SUBSYSTEM_VERSION,
  POS_SIZE_OF_CODE,
  POS_SIZE_OF_HEADERS,
  POS_SIZE_OF_IMAGE,
  POS_SIZE_OF_INITIALIZED_DATA,
  POS_SIZE_OF_UNINITIALIZED_DATA,
  POS_SIZE_OF_STACK_RESERVE,
  POS_SIZE_OF_STACK_COMMIT,
  POS_SIZE_OF_HEAP_RESERVE,
  POS_SIZE_OF_HEAP_COMMIT,
  POS_ADDRESS_OF_ENTRY_POINT,
  POS_BASE_OF_CODE,
  POS_IMAGE_BASE,
  POS_SECTION_ALIGNMENT,
  POS_CHECK_SUM,
  POS_NUMBER_OF_RVA_AND_SIZES,
  POS_IMAGE_FLAGS,
  POS_DLL_FLAGS = POS_IMAGE_FLAGS + IMAGE_FLAG_COUNT,
  POS_DOS_WORDS = POS_DLL_FLAGS + DLL_FLAG_COUNT,
  POS_E_LFANEW = POS_DOS_WORDS + std::size(DOS_WORD_OFFSETS),
  HEADER_VALUES
};
// The enum counts 30 + 16 + 11 + 16 + 1 = 74 positions, so adding a position without resizing
// HEADER_GROUP, or resizing the group alone, stops the build.
static_assert(HEADER_VALUES == HEADER_GROUP.size);

// One direct conversion to the nearest float; never via double, which could
// round twice for 64-bit values.
inline float to_f(uint64_t v) { return static_cast<float>(v); }
// A float holds integers exactly only up to 2^24, so larger sizes and stamps round, e.g. 16777217
// becomes 16777216.
inline float to_f(uint32_t v) { return static_cast<float>(v); }

// First position of name in list, 0 when absent.
int name_code(const std::vector<std::string>& list, const std::string& name) {
  // The linear scan returns the earliest match, so a name listed twice always yields its first
  // position.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) return static_cast<int>(i);
  }
  // An absent name shares code 0 with the first list entry, which in both lists shown is the
  // UNKNOWN name.
  return 0;
}

// One value per name of the list: 1.0 when the name is in set.
template <size_t N>
void write_flags(const std::array<std::string, N>& names, const std::set<std::string>& set,
                 std::span<float, N> out) {
  for (size_t i = 0; i < N; ++i) out[i] = set.count(names[i]) ? 1.0f : 0.0f;
}

}  // namespace

void extract_header(const PEParsed& pe, GroupSpan<HEADER_GROUP> out) {
  // Zeroing first means an invalid image leaves all of the group's values at 0.
  std::fill(out.begin(), out.end(), 0.0f);
  if (!pe.valid) return;

  // The COFF fields are read from raw bytes at their fixed offsets, not from parsed members.
  const uint8_t* fh = pe.file_header.data();
  const uint16_t machine = load_u16(fh + FH_MACHINE);
  const uint16_t number_of_sections = load_u16(fh + FH_NUMBER_OF_SECTIONS);
  const uint32_t time_date_stamp = load_u32(fh + FH_TIME_DATE_STAMP);
  const uint32_t pointer_to_symbol_table = load_u32(fh + FH_POINTER_TO_SYMBOL_TABLE);
  const uint32_t number_of_symbols = load_u32(fh + FH_NUMBER_OF_SYMBOLS);
  const uint16_t size_of_optional_header = load_u16(fh + FH_SIZE_OF_OPTIONAL_HEADER);
  const uint16_t characteristics = load_u16(fh + FH_CHARACTERISTICS);

  out[POS_TIME_DATE_STAMP] = to_f(time_date_stamp);
  out[POS_NUMBER_OF_SECTIONS] = static_cast<float>(number_of_sections);
  out[POS_NUMBER_OF_SYMBOLS] = to_f(number_of_symbols);
  out[POS_SIZE_OF_OPTIONAL_HEADER] = static_cast<float>(size_of_optional_header);
  out[POS_POINTER_TO_SYMBOL_TABLE] = to_f(pointer_to_symbol_table);
  // Machine and subsystem are written as list positions, not raw values; a machine whose name is
  // missing from MACHINE_TYPES is written as 0.
  out[POS_MACHINE] = static_cast<float>(name_code(MACHINE_TYPES, machine_type_str(machine)));
  out[POS_SUBSYSTEM] = static_cast<float>(name_code(SUBSYSTEM_TYPES, subsystem_type_str(pe.Subsystem)));
  out[POS_MAJOR_IMAGE_VERSION] = static_cast<float>(pe.MajorImageVersion);
  out[POS_MINOR_IMAGE_VERSION] = static_cast<float>(pe.MinorImageVersion);
  out[POS_MAJOR_LINKER_VERSION] = static_cast<float>(pe.MajorLinkerVersion);
  out[POS_MINOR_LINKER_VERSION] = static_cast<float>(pe.MinorLinkerVersion);
  out[POS_MAJOR_OPERATING_SYSTEM_VERSION] = static_cast<float>(pe.MajorOperatingSystemVersion);
  out[POS_MINOR_OPERATING_SYSTEM_VERSION] = static_cast<float>(pe.MinorOperatingSystemVersion);
  out[POS_MAJOR_SUBSYSTEM_VERSION] = static_cast<float>(pe.MajorSubsystemVersion);
  out[POS_MINOR_SUBSYSTEM_VERSION] = static_cast<float>(pe.MinorSubsystemVersion);
  out[POS_SIZE_OF_CODE] = to_f(pe.SizeOfCode);
  out[POS_SIZE_OF_HEADERS] = to_f(pe.SizeOfHeaders);
  out[POS_SIZE_OF_IMAGE] = to_f(pe.SizeOfImage);
  out[POS_SIZE_OF_INITIALIZED_DATA] = to_f(pe.SizeOfInitializedData);
  out[POS_SIZE_OF_UNINITIALIZED_DATA] = to_f(pe.SizeOfUninitializedData);
  out[POS_SIZE_OF_STACK_RESERVE] = to_f(pe.SizeOfStackReserve);
  out[POS_SIZE_OF_STACK_COMMIT] = to_f(pe.SizeOfStackCommit);
  out[POS_SIZE_OF_HEAP_RESERVE] = to_f(pe.SizeOfHeapReserve);
  out[POS_SIZE_OF_HEAP_COMMIT] = to_f(pe.SizeOfHeapCommit);
  out[POS_ADDRESS_OF_ENTRY_POINT] = to_f(pe.AddressOfEntryPoint);
  out[POS_BASE_OF_CODE] = to_f(pe.BaseOfCode);
  out[POS_IMAGE_BASE] = to_f(pe.ImageBase);
  out[POS_SECTION_ALIGNMENT] = to_f(pe.SectionAlignment);
  out[POS_CHECK_SUM] = to_f(pe.CheckSum);
  out[POS_NUMBER_OF_RVA_AND_SIZES] = to_f(pe.NumberOfRvaAndSizes);

  // Position 30 + k is 1 when the word has the flag named IMAGE_CHARACTERISTICS[k]; the word
  // 0x0102 sets positions 31 (EXECUTABLE_IMAGE) and 38 (32BIT_MACHINE).
  write_flags(IMAGE_CHARACTERISTICS, get_image_characteristics(characteristics),
              out.subspan<POS_IMAGE_FLAGS, IMAGE_FLAG_COUNT>());
  // DLL flags start at position 46: 0x0140 sets 47 (DYNAMIC_BASE) and 49 (NX_COMPAT), while bits
  // below 0x0020 have no name and give no value.
  write_flags(DLL_CHARACTERISTICS, get_dll_characteristics(pe.DllCharacteristics),
              out.subspan<POS_DLL_FLAGS, DLL_FLAG_COUNT>());

  const uint8_t* dos = pe.dos_header.data();
  const auto dos_words = out.subspan<POS_DOS_WORDS, std::size(DOS_WORD_OFFSETS)>();
  // Each word is read as unsigned 16-bit, so e_magic lands at position 57 and the last offset, 38,
  // at 72.
  for (size_t i = 0; i < dos_words.size(); ++i) dos_words[i] = static_cast<float>(load_u16(dos + DOS_WORD_OFFSETS[i]));
  // Reading e_lfanew as signed turns a field of 0x80000000 or more into a negative value, e.g.
  // 0xFFFFFFFF into -1.
  const int32_t e_lfanew = static_cast<int32_t>(load_u32(dos + DOS_E_LFANEW));
  out[POS_E_LFANEW] = static_cast<float>(e_lfanew);
}
