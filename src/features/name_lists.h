// Global name lists that the header features index into, and the flag-name
// functions for the two header characteristic words.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Position in each list is the feature code or flag index; read-only after
// start-up.
extern const std::vector<std::string> MACHINE_TYPES;          // 36 names
extern const std::vector<std::string> SUBSYSTEM_TYPES;        // 14 names
extern const std::vector<std::string> IMAGE_CHARACTERISTICS;  // 16 names, bit k
extern const std::vector<std::string> DLL_CHARACTERISTICS;    // 11 names, bit k + 5

// Names of the flags set in the COFF Characteristics word.
std::set<std::string> get_image_characteristics(uint16_t characteristics);
// Names of the flags set in the optional header's DllCharacteristics word.
std::set<std::string> get_dll_characteristics(uint16_t characteristics);
