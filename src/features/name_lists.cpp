/*
 * Defines the global name lists that the header features index into, and two functions that turn a
 * characteristics word into the set of its flag names. Each function keeps a local table of bit
 * and name pairs, built on its first call, and hands it to names_of_set_bits, which collects the
 * names whose bits are set. The names these functions return must equal the entries of
 * IMAGE_CHARACTERISTICS and DLL_CHARACTERISTICS character for character, because the header
 * features look up each array entry in the returned set by name.
 */
#include "features/name_lists.h"

#include <utility>

// The four lists are defined in this one file, so they are constructed in
// this order during static initialisation and destroyed in reverse at exit.
// Nothing here depends on another translation unit's globals. Across files,
// the init priority puts them after the command-line defaults and before the
// parser-warning list.
const std::vector<std::string> MACHINE_TYPES __attribute__((init_priority(1002))) = {
    "IMAGE_FILE_MACHINE_UNKNOWN",
    "IMAGE_FILE_MACHINE_I386",
    "IMAGE_FILE_MACHINE_R3000",
    "IMAGE_FILE_MACHINE_R4000",
    "IMAGE_FILE_MACHINE_R10000",
    "IMAGE_FILE_MACHINE_WCEMIPSV2",
    "IMAGE_FILE_MACHINE_ALPHA",
    "IMAGE_FILE_MACHINE_SH3",
    "IMAGE_FILE_MACHINE_SH3DSP",
    "IMAGE_FILE_MACHINE_SH3E",
    "IMAGE_FILE_MACHINE_SH4",
    "IMAGE_FILE_MACHINE_SH5",
    "IMAGE_FILE_MACHINE_ARM",
    "IMAGE_FILE_MACHINE_THUMB",
    "IMAGE_FILE_MACHINE_ARMNT",
    "IMAGE_FILE_MACHINE_AM33",
    "IMAGE_FILE_MACHINE_POWERPC",
    "IMAGE_FILE_MACHINE_POWERPCFP",
    "IMAGE_FILE_MACHINE_IA64",
    "IMAGE_FILE_MACHINE_MIPS16",
    "IMAGE_FILE_MACHINE_ALPHA64",
    // Kept so that the later codes keep their positions; the machine-name
    // lookup names 0x0284 ALPHA64, so this code never occurs.
    "IMAGE_FILE_MACHINE_AXP64",
    "IMAGE_FILE_MACHINE_MIPSFPU",
    "IMAGE_FILE_MACHINE_MIPSFPU16",
    "IMAGE_FILE_MACHINE_TRICORE",
    "IMAGE_FILE_MACHINE_CEF",
    "IMAGE_FILE_MACHINE_EBC",
    "IMAGE_FILE_MACHINE_RISCV32",
    "IMAGE_FILE_MACHINE_RISCV64",
    "IMAGE_FILE_MACHINE_RISCV128",
    "IMAGE_FILE_MACHINE_LOONGARCH32",
    "IMAGE_FILE_MACHINE_LOONGARCH64",
    "IMAGE_FILE_MACHINE_AMD64",
    "IMAGE_FILE_MACHINE_M32R",
    "IMAGE_FILE_MACHINE_ARM64",
    "IMAGE_FILE_MACHINE_CEE",
};

// Position is the subsystem code written by the header features; a name not listed here is written
// as 0, the same code as IMAGE_SUBSYSTEM_UNKNOWN.
const std::vector<std::string> SUBSYSTEM_TYPES __attribute__((init_priority(1002))) = {
    "IMAGE_SUBSYSTEM_UNKNOWN",
    "IMAGE_SUBSYSTEM_NATIVE",
    "IMAGE_SUBSYSTEM_WINDOWS_GUI",
    "IMAGE_SUBSYSTEM_WINDOWS_CUI",
    "IMAGE_SUBSYSTEM_OS2_CUI",
    "IMAGE_SUBSYSTEM_POSIX_CUI",
    "IMAGE_SUBSYSTEM_NATIVE_WINDOWS",
    "IMAGE_SUBSYSTEM_WINDOWS_CE_GUI",
    "IMAGE_SUBSYSTEM_EFI_APPLICATION",
    "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER",
    "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER",
    "IMAGE_SUBSYSTEM_EFI_ROM",
    "IMAGE_SUBSYSTEM_XBOX",
    "IMAGE_SUBSYSTEM_WINDOWS_BOOT_APPLICATION",
};

// Entry k names bit 1 << k of the COFF word, in the same order as the table in
// get_image_characteristics; changing the spelling of an entry in only one of the two places
// leaves that feature always 0.
const std::array<std::string, IMAGE_FLAG_COUNT> IMAGE_CHARACTERISTICS __attribute__((init_priority(1002))) = {
    "RELOCS_STRIPPED",
    "EXECUTABLE_IMAGE",
    "LINE_NUMS_STRIPPED",
    "LOCAL_SYMS_STRIPPED",
    "AGGRESIVE_WS_TRIM",
    "LARGE_ADDRESS_AWARE",
    "16BIT_MACHINE",
    "BYTES_REVERSED_LO",
    "32BIT_MACHINE",
    "DEBUG_STRIPPED",
    "REMOVABLE_RUN_FROM_SWAP",
    "NET_RUN_FROM_SWAP",
    "SYSTEM",
    "DLL",
    "UP_SYSTEM_ONLY",
    "BYTES_REVERSED_HI",
};

// Entry k names bit 0x20 << k of DllCharacteristics, so TERMINAL_SERVER_AWARE, entry 10, is bit
// 0x8000.
const std::array<std::string, DLL_FLAG_COUNT> DLL_CHARACTERISTICS __attribute__((init_priority(1002))) = {
    "HIGH_ENTROPY_VA",
    "DYNAMIC_BASE",
    "FORCE_INTEGRITY",
    "NX_COMPAT",
    "NO_ISOLATION",
    "NO_SEH",
    "NO_BIND",
    "APPCONTAINER",
    "WDM_DRIVER",
    "GUARD_CF",
    "TERMINAL_SERVER_AWARE",
};

namespace {

using FlagTable = std::vector<std::pair<uint16_t, std::string>>;

// Bits of word that no row names are dropped, and a word of 0 gives an empty set; with the image
// table, 0x2002 gives {DLL, EXECUTABLE_IMAGE}.
std::set<std::string> names_of_set_bits(const FlagTable& flags, uint16_t word) {
  std::set<std::string> names;
  for (const auto& [bit, name] : flags) {
    if (bit & word) names.insert(name);
  }
  return names;
}

}  // namespace

std::set<std::string> get_image_characteristics(uint16_t characteristics) {
  // Built on first use; a failed build is retried by the next call.
  static const FlagTable flags = {
      {0x0001, "RELOCS_STRIPPED"},
      {0x0002, "EXECUTABLE_IMAGE"},
      {0x0004, "LINE_NUMS_STRIPPED"},
      {0x0008, "LOCAL_SYMS_STRIPPED"},
      {0x0010, "AGGRESIVE_WS_TRIM"},
      {0x0020, "LARGE_ADDRESS_AWARE"},
      {0x0040, "16BIT_MACHINE"},
      {0x0080, "BYTES_REVERSED_LO"},
      {0x0100, "32BIT_MACHINE"},
      {0x0200, "DEBUG_STRIPPED"},
      {0x0400, "REMOVABLE_RUN_FROM_SWAP"},
      {0x0800, "NET_RUN_FROM_SWAP"},
      {0x1000, "SYSTEM"},
      {0x2000, "DLL"},
      {0x4000, "UP_SYSTEM_ONLY"},
      {0x8000, "BYTES_REVERSED_HI"},
  };
  // A new set is built on every call, while all calls share the one table.
  return names_of_set_bits(flags, characteristics);
}

std::set<std::string> get_dll_characteristics(uint16_t characteristics) {
  // Bits 0x0001 to 0x0010 have no row, so they never produce a name.
  static const FlagTable flags = {
      {0x0020, "HIGH_ENTROPY_VA"},
      {0x0040, "DYNAMIC_BASE"},
      {0x0080, "FORCE_INTEGRITY"},
      {0x0100, "NX_COMPAT"},
      {0x0200, "NO_ISOLATION"},
      {0x0400, "NO_SEH"},
      {0x0800, "NO_BIND"},
      {0x1000, "APPCONTAINER"},
      {0x2000, "WDM_DRIVER"},
      {0x4000, "GUARD_CF"},
      {0x8000, "TERMINAL_SERVER_AWARE"},
  };
  return names_of_set_bits(flags, characteristics);
}
