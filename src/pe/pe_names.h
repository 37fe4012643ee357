// Names of PE/COFF machine types, subsystems and section flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::string machine_type_str(uint16_t machine);
std::string subsystem_type_str(uint16_t subsystem);
std::vector<std::string> section_char_flags(uint32_t characteristics);
