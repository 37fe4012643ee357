// Global name lists that the header features index into, and the flag-name
// functions for the two header characteristic words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Position in each list is the feature code or flag index; read-only after
// start-up. The flag lists give one feature each per name, so their lengths
// are part of their types.
constexpr size_t IMAGE_FLAG_COUNT = 16;
constexpr size_t DLL_FLAG_COUNT = 11;
extern const std::vector<std::string> MACHINE_TYPES;                              // 36 names
extern const std::vector<std::string> SUBSYSTEM_TYPES;                            // 14 names
extern const std::array<std::string, IMAGE_FLAG_COUNT> IMAGE_CHARACTERISTICS;  // bit k
extern const std::array<std::string, DLL_FLAG_COUNT> DLL_CHARACTERISTICS;      // bit k + 5

// Names of the flags set in the COFF Characteristics word.
std::set<std::string> get_image_characteristics(uint16_t characteristics);
// Names of the flags set in the optional header's DllCharacteristics word.
std::set<std::string> get_dll_characteristics(uint16_t characteristics);
