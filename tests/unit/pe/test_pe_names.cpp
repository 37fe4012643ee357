// Names of machine types, subsystems and section flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/pe_names.h"

namespace {

using Strings = std::vector<std::string>;

// 0x014D sits between named values yet has no name of its own, so it reads as UNKNOWN like 0 and
// 0xFFFF.
TEST(PeNames, MachineTypes) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x0000, "IMAGE_FILE_MACHINE_UNKNOWN"},  {0x014D, "IMAGE_FILE_MACHINE_UNKNOWN"},
      {0xFFFF, "IMAGE_FILE_MACHINE_UNKNOWN"},  {0x014C, "IMAGE_FILE_MACHINE_I386"},
      {0x0284, "IMAGE_FILE_MACHINE_ALPHA64"},  {0x8664, "IMAGE_FILE_MACHINE_AMD64"},
      {0xAA64, "IMAGE_FILE_MACHINE_ARM64"},    {0x01C4, "IMAGE_FILE_MACHINE_ARMNT"},
      {0x0CEF, "IMAGE_FILE_MACHINE_CEF"},      {0xC0EE, "IMAGE_FILE_MACHINE_CEE"},
      {0x6264, "IMAGE_FILE_MACHINE_LOONGARCH64"}, {0x5128, "IMAGE_FILE_MACHINE_RISCV128"},
      {0x0169, "IMAGE_FILE_MACHINE_WCEMIPSV2"}, {0x9041, "IMAGE_FILE_MACHINE_M32R"},
  };
  for (const auto& [v, name] : cases) EXPECT_EQ(machine_type_str(v), name) << v;
  // 35 values carry a name of their own (0 among them); no value gives the
  // AXP64 spelling.
  int named = 0;
  // All 65536 values are swept: each result must carry the prefix, and values are counted unless
  // they give the UNKNOWN spelling.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    const std::string n = machine_type_str(static_cast<uint16_t>(v));
    ASSERT_EQ(n.rfind("IMAGE_FILE_MACHINE_", 0), 0u);
    ASSERT_NE(n, "IMAGE_FILE_MACHINE_AXP64");
    if (n != "IMAGE_FILE_MACHINE_UNKNOWN") ++named;
  }
  // Value 0 is among the 35, but its own name is the UNKNOWN spelling, so the count above skips it
  // and 34 remain.
  EXPECT_EQ(named, 34);
}

TEST(PeNames, Subsystems) {
  // The array is indexed by subsystem value. nullptr marks the unnamed values 4, 6 and 15, which
  // expect UNKNOWN just as values 17 and up do.
  const char* const want[] = {"IMAGE_SUBSYSTEM_UNKNOWN",
                              "IMAGE_SUBSYSTEM_NATIVE",
                              "IMAGE_SUBSYSTEM_WINDOWS_GUI",
                              "IMAGE_SUBSYSTEM_WINDOWS_CUI",
                              nullptr,
                              "IMAGE_SUBSYSTEM_OS2_CUI",
                              nullptr,
                              "IMAGE_SUBSYSTEM_POSIX_CUI",
                              "IMAGE_SUBSYSTEM_NATIVE_WINDOWS",
                              "IMAGE_SUBSYSTEM_WINDOWS_CE_GUI",
                              "IMAGE_SUBSYSTEM_EFI_APPLICATION",
                              "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER",
                              "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER",
                              "IMAGE_SUBSYSTEM_EFI_ROM",
                              "IMAGE_SUBSYSTEM_XBOX",
                              nullptr,
                              "IMAGE_SUBSYSTEM_WINDOWS_BOOT_APPLICATION"};
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    const char* w = v < 17 && want[v] ? want[v] : "IMAGE_SUBSYSTEM_UNKNOWN";
    ASSERT_EQ(subsystem_type_str(static_cast<uint16_t>(v)), w) << v;
  }
}

TEST(PeNames, SectionFlags) {
  // Names come out in increasing bit order, with the alignment name placed at bits 20-23. That
  // field is read as a number: 1..14 are named, while 0 and 15 give nothing, so 0xFFFFFFFF has no
  // ALIGN name. Of the low four bits only 0x8 is named.
  const std::vector<std::pair<uint32_t, Strings>> cases = {
      {0, {}},
      {0x60000020, {"CNT_CODE", "MEM_EXECUTE", "MEM_READ"}},
      {0xC0000040, {"CNT_INITIALIZED_DATA", "MEM_READ", "MEM_WRITE"}},
      {0x00300000, {"ALIGN_4BYTES"}},
      {0x42300040, {"CNT_INITIALIZED_DATA", "ALIGN_4BYTES", "MEM_DISCARDABLE", "MEM_READ"}},
      {0x00E00000, {"ALIGN_8192BYTES"}},
      {0x00F00000, {}},
      {0x00100000, {"ALIGN_1BYTES"}},
      {0x0000000F, {"TYPE_NO_PAD"}},
      {0x000F2417, {}},  // only bits that have no name
      {0x0100C000, {"NO_DEFER_SPEC_EXC", "GPREL", "LNK_NRELOC_OVFL"}},
      {0xFFFFFFFF,
       {"TYPE_NO_PAD", "CNT_CODE", "CNT_INITIALIZED_DATA", "CNT_UNINITIALIZED_DATA", "LNK_OTHER",
        "LNK_INFO", "LNK_REMOVE", "LNK_COMDAT", "NO_DEFER_SPEC_EXC", "GPREL", "LNK_NRELOC_OVFL",
        "MEM_DISCARDABLE", "MEM_NOT_CACHED", "MEM_NOT_PAGED", "MEM_SHARED", "MEM_EXECUTE",
        "MEM_READ", "MEM_WRITE"}},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(section_char_flags(v), want) << std::hex << v;
  const char* const align[] = {"ALIGN_1BYTES",   "ALIGN_2BYTES",   "ALIGN_4BYTES",
                               "ALIGN_8BYTES",   "ALIGN_16BYTES",  "ALIGN_32BYTES",
                               "ALIGN_64BYTES",  "ALIGN_128BYTES", "ALIGN_256BYTES",
                               "ALIGN_512BYTES", "ALIGN_1024BYTES", "ALIGN_2048BYTES",
                               "ALIGN_4096BYTES", "ALIGN_8192BYTES"};
  // Each alignment value 1..14 is shifted into bits 20-23 beside 0x80000000, and the ALIGN name
  // must come before MEM_WRITE.
  for (uint32_t a = 1; a <= 14; ++a)
    EXPECT_EQ(section_char_flags((a << 20) | 0x80000000u), (Strings{align[a - 1], "MEM_WRITE"}));
}

}  // namespace
