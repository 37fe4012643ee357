// The parsed-image record of a PE file and the parser's entry points.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_format.h"

struct PESection {
  std::string name;  // up to the first NUL, trailing blanks removed, lowercased
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
  double entropy = 0.0;  // of the raw data, 0.0 when not computed
};

struct PEImportEntry {
  std::string dll;                     // as stored in the file
  std::vector<std::string> functions;  // names, or "<dll>:ordinal<n>"
};

struct PEDataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};
static_assert(sizeof(PEDataDirectory) == DATA_DIRECTORY_SIZE, "one directory entry as stored");

struct PEParsed {
  bool valid = false;
  std::array<uint8_t, DOS_HEADER_SIZE> dos_header{};
  std::array<uint8_t, FILE_HEADER_SIZE> file_header{};
  bool is_pe32plus = false;
  uint16_t Magic = 0;
  uint8_t MajorLinkerVersion = 0;
  uint8_t MinorLinkerVersion = 0;
  uint32_t SizeOfCode = 0;
  uint32_t SizeOfInitializedData = 0;
  uint32_t SizeOfUninitializedData = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint16_t MajorOperatingSystemVersion = 0;
  uint16_t MinorOperatingSystemVersion = 0;
  uint16_t MajorImageVersion = 0;
  uint16_t MinorImageVersion = 0;
  uint16_t MajorSubsystemVersion = 0;
  uint16_t MinorSubsystemVersion = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t CheckSum = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint64_t SizeOfStackReserve = 0;
  uint64_t SizeOfStackCommit = 0;
  uint64_t SizeOfHeapReserve = 0;
  uint64_t SizeOfHeapCommit = 0;
  uint32_t NumberOfRvaAndSizes = 0;  // as stored, not limited to 16
  std::array<PEDataDirectory, NUMBER_OF_DATA_DIRECTORIES> data_directories{};
  std::vector<PESection> sections;
  std::vector<PEImportEntry> imports;
  std::vector<std::string> exports;
  std::vector<uint32_t> rich_entries;
  uint64_t overlay_offset = 0;
  uint64_t overlay_size = 0;
  std::vector<std::string> warnings;
};

// Never fails on malformed input: a non-PE image gives valid == false, a
// damaged PE image gives warnings. Only a failed allocation throws.
PEParsed parse_pe(const uint8_t* data, uint64_t size);

bool has_authenticode_signature(const uint8_t* data, uint64_t size, const PEParsed& pe);

// File offset of an RVA through the section table; 0 means "not mapped".
uint32_t rva_to_offset(const PEParsed& pe, uint32_t rva, uint64_t size);
