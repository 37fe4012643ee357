#include <set>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/name_lists.h"
#include "pe/byte_reader.h"
#include "pe/pe_names.h"

namespace {

constexpr int HEADER_COUNT = 74;

// One direct conversion to the nearest float; never via double, which could
// round twice for 64-bit values.
inline float to_f(uint64_t v) { return static_cast<float>(v); }
inline float to_f(uint32_t v) { return static_cast<float>(v); }

// First position of name in list, 0 when absent.
int name_code(const std::vector<std::string>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace

void extract_header(const PEParsed& pe, float* vec) {
  float* out = vec + HEADER_OFFSET;
  for (int i = 0; i < HEADER_COUNT; ++i) out[i] = 0.0f;
  if (!pe.valid) return;

  const uint8_t* fh = pe.file_header.data();
  const uint16_t machine = load_u16(fh + 0);
  const uint16_t number_of_sections = load_u16(fh + 2);
  const uint32_t time_date_stamp = load_u32(fh + 4);
  const uint32_t pointer_to_symbol_table = load_u32(fh + 8);
  const uint32_t number_of_symbols = load_u32(fh + 12);
  const uint16_t size_of_optional_header = load_u16(fh + 16);
  const uint16_t characteristics = load_u16(fh + 18);

  vec[696] = to_f(time_date_stamp);
  vec[697] = static_cast<float>(number_of_sections);
  vec[698] = to_f(number_of_symbols);
  vec[699] = static_cast<float>(size_of_optional_header);
  vec[700] = to_f(pointer_to_symbol_table);
  vec[701] = static_cast<float>(name_code(MACHINE_TYPES, machine_type_str(machine)));
  vec[702] = static_cast<float>(name_code(SUBSYSTEM_TYPES, subsystem_type_str(pe.Subsystem)));
  vec[703] = static_cast<float>(pe.MajorImageVersion);
  vec[704] = static_cast<float>(pe.MinorImageVersion);
  vec[705] = static_cast<float>(pe.MajorLinkerVersion);
  vec[706] = static_cast<float>(pe.MinorLinkerVersion);
  vec[707] = static_cast<float>(pe.MajorOperatingSystemVersion);
  vec[708] = static_cast<float>(pe.MinorOperatingSystemVersion);
  vec[709] = static_cast<float>(pe.MajorSubsystemVersion);
  vec[710] = static_cast<float>(pe.MinorSubsystemVersion);
  vec[711] = to_f(pe.SizeOfCode);
  vec[712] = to_f(pe.SizeOfHeaders);
  vec[713] = to_f(pe.SizeOfImage);
  vec[714] = to_f(pe.SizeOfInitializedData);
  vec[715] = to_f(pe.SizeOfUninitializedData);
  vec[716] = to_f(pe.SizeOfStackReserve);
  vec[717] = to_f(pe.SizeOfStackCommit);
  vec[718] = to_f(pe.SizeOfHeapReserve);
  vec[719] = to_f(pe.SizeOfHeapCommit);
  vec[720] = to_f(pe.AddressOfEntryPoint);
  vec[721] = to_f(pe.BaseOfCode);
  vec[722] = to_f(pe.ImageBase);
  vec[723] = to_f(pe.SectionAlignment);
  vec[724] = to_f(pe.CheckSum);
  vec[725] = to_f(pe.NumberOfRvaAndSizes);

  // The flag blocks follow each other; their positions come from the list
  // lengths (16 + 11), which puts the DOS words at 753.
  int pos = 726;
  const std::set<std::string> image_flags = get_image_characteristics(characteristics);
  for (const std::string& name : IMAGE_CHARACTERISTICS) {
    vec[pos++] = image_flags.count(name) ? 1.0f : 0.0f;
  }
  const std::set<std::string> dll_flags = get_dll_characteristics(pe.DllCharacteristics);
  for (const std::string& name : DLL_CHARACTERISTICS) {
    vec[pos++] = dll_flags.count(name) ? 1.0f : 0.0f;
  }

  static constexpr int DOS_WORD_OFFSETS[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 36, 38};
  const uint8_t* dos = pe.dos_header.data();
  for (int off : DOS_WORD_OFFSETS) vec[pos++] = static_cast<float>(load_u16(dos + off));
  const int32_t e_lfanew = static_cast<int32_t>(load_u32(dos + 60));
  vec[pos] = static_cast<float>(e_lfanew);
}
