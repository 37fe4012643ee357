// Constant names of PE/COFF machine types, subsystems and section flags.
#include "pe/pe_names.h"

#include <map>
#include <string_view>
#include <utility>

#include "pe/pe_format.h"

// Returns the constant's name for a machine field. Any value missing from the table, for example
// 0x1234, yields the same name as 0x0000, so the two cannot be told apart from the result.
std::string machine_type_str(uint16_t machine) {
  // Built on the first call, with its initialization made thread-safe by the language, then shared
  // by every later call.
  static const std::map<uint16_t, std::string> machine_map = {
      {0x0000, "IMAGE_FILE_MACHINE_UNKNOWN"},     {0x014C, "IMAGE_FILE_MACHINE_I386"},
      {0x0162, "IMAGE_FILE_MACHINE_R3000"},       {0x0166, "IMAGE_FILE_MACHINE_R4000"},
      {0x0168, "IMAGE_FILE_MACHINE_R10000"},      {0x0169, "IMAGE_FILE_MACHINE_WCEMIPSV2"},
      {0x0184, "IMAGE_FILE_MACHINE_ALPHA"},       {0x01A2, "IMAGE_FILE_MACHINE_SH3"},
      {0x01A3, "IMAGE_FILE_MACHINE_SH3DSP"},      {0x01A4, "IMAGE_FILE_MACHINE_SH3E"},
      {0x01A6, "IMAGE_FILE_MACHINE_SH4"},         {0x01A8, "IMAGE_FILE_MACHINE_SH5"},
      {0x01C0, "IMAGE_FILE_MACHINE_ARM"},         {0x01C2, "IMAGE_FILE_MACHINE_THUMB"},
      {0x01C4, "IMAGE_FILE_MACHINE_ARMNT"},       {0x01D3, "IMAGE_FILE_MACHINE_AM33"},
      {0x01F0, "IMAGE_FILE_MACHINE_POWERPC"},     {0x01F1, "IMAGE_FILE_MACHINE_POWERPCFP"},
      {0x0200, "IMAGE_FILE_MACHINE_IA64"},        {0x0266, "IMAGE_FILE_MACHINE_MIPS16"},
      {0x0284, "IMAGE_FILE_MACHINE_ALPHA64"},     {0x0366, "IMAGE_FILE_MACHINE_MIPSFPU"},
      {0x0466, "IMAGE_FILE_MACHINE_MIPSFPU16"},   {0x0520, "IMAGE_FILE_MACHINE_TRICORE"},
      {0x0CEF, "IMAGE_FILE_MACHINE_CEF"},         {0x0EBC, "IMAGE_FILE_MACHINE_EBC"},
      {0x5032, "IMAGE_FILE_MACHINE_RISCV32"},     {0x5064, "IMAGE_FILE_MACHINE_RISCV64"},
      {0x5128, "IMAGE_FILE_MACHINE_RISCV128"},    {0x6232, "IMAGE_FILE_MACHINE_LOONGARCH32"},
      {0x6264, "IMAGE_FILE_MACHINE_LOONGARCH64"}, {0x8664, "IMAGE_FILE_MACHINE_AMD64"},
      {0x9041, "IMAGE_FILE_MACHINE_M32R"},        {0xAA64, "IMAGE_FILE_MACHINE_ARM64"},
      {0xC0EE, "IMAGE_FILE_MACHINE_CEE"},
  };
  const auto it = machine_map.find(machine);
  return it != machine_map.end() ? it->second : "IMAGE_FILE_MACHINE_UNKNOWN";
}

// Same lookup as machine_type_str. The gaps in the table (4, 6, 15 and anything above 16) fall
// back to the name that value 0 also has.
std::string subsystem_type_str(uint16_t subsystem) {
  static const std::map<uint16_t, std::string> subsystem_map = {
      {0, "IMAGE_SUBSYSTEM_UNKNOWN"},
      {1, "IMAGE_SUBSYSTEM_NATIVE"},
      {2, "IMAGE_SUBSYSTEM_WINDOWS_GUI"},
      {3, "IMAGE_SUBSYSTEM_WINDOWS_CUI"},
      {5, "IMAGE_SUBSYSTEM_OS2_CUI"},
      {7, "IMAGE_SUBSYSTEM_POSIX_CUI"},
      {8, "IMAGE_SUBSYSTEM_NATIVE_WINDOWS"},
      {9, "IMAGE_SUBSYSTEM_WINDOWS_CE_GUI"},
      {10, "IMAGE_SUBSYSTEM_EFI_APPLICATION"},
      {11, "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER"},
      {12, "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER"},
      {13, "IMAGE_SUBSYSTEM_EFI_ROM"},
      {14, "IMAGE_SUBSYSTEM_XBOX"},
      {16, "IMAGE_SUBSYSTEM_WINDOWS_BOOT_APPLICATION"},
  };
  const auto it = subsystem_map.find(subsystem);
  return it != subsystem_map.end() ? it->second : "IMAGE_SUBSYSTEM_UNKNOWN";
}

// Lists the names of the flags set in a section's Characteristics, in the table's ascending order.
// A value of 0 gives an empty vector, and bits with no entry are ignored; for example 0x60000020
// gives CNT_CODE, MEM_EXECUTE, MEM_READ.
std::vector<std::string> section_char_flags(uint32_t characteristics) {
  static const std::vector<std::pair<uint32_t, std::string>> flags = {
      {0x00000008, "TYPE_NO_PAD"},
      {0x00000020, "CNT_CODE"},
      {0x00000040, "CNT_INITIALIZED_DATA"},
      {0x00000080, "CNT_UNINITIALIZED_DATA"},
      {0x00000100, "LNK_OTHER"},
      {0x00000200, "LNK_INFO"},
      {0x00000800, "LNK_REMOVE"},
      {0x00001000, "LNK_COMDAT"},
      {0x00004000, "NO_DEFER_SPEC_EXC"},
      {0x00008000, "GPREL"},
      {0x00100000, "ALIGN_1BYTES"},
      {0x00200000, "ALIGN_2BYTES"},
      {0x00300000, "ALIGN_4BYTES"},
      {0x00400000, "ALIGN_8BYTES"},
      {0x00500000, "ALIGN_16BYTES"},
      {0x00600000, "ALIGN_32BYTES"},
      {0x00700000, "ALIGN_64BYTES"},
      {0x00800000, "ALIGN_128BYTES"},
      {0x00900000, "ALIGN_256BYTES"},
      {0x00A00000, "ALIGN_512BYTES"},
      {0x00B00000, "ALIGN_1024BYTES"},
      {0x00C00000, "ALIGN_2048BYTES"},
      {0x00D00000, "ALIGN_4096BYTES"},
      {0x00E00000, "ALIGN_8192BYTES"},
      {0x01000000, "LNK_NRELOC_OVFL"},
      {0x02000000, "MEM_DISCARDABLE"},
      {0x04000000, "MEM_NOT_CACHED"},
      {0x08000000, "MEM_NOT_PAGED"},
      {0x10000000, "MEM_SHARED"},
      {0x20000000, "MEM_EXECUTE"},
      {0x40000000, "MEM_READ"},
      {0x80000000, "MEM_WRITE"},
  };
  // The alignment entries are values of one field, not independent bits, so they are matched by
  // equality on the masked field. A bit test would let 0x00300000 match ALIGN_1BYTES, ALIGN_2BYTES
  // and ALIGN_4BYTES; equality matches only ALIGN_4BYTES.
  const uint32_t align = characteristics & SCN_ALIGN_MASK;
  std::vector<std::string> out;
  for (const auto& [value, name] : flags) {
    // Alignment entries are recognised by their name prefix, so any table entry starting with
    // ALIGN_ is matched by equality and every other by a bit test.
    const bool is_align = std::string_view(name).substr(0, 6) == "ALIGN_";
    if (is_align ? align == value : (characteristics & value) != 0) out.push_back(name);
  }
  return out;
}
