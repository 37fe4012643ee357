// The intake's gates, shared with the model pipeline's batch extractor so
// that the model is trained on exactly the files the scanner scores.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint64_t MAX_FILE_SIZE = 104857600;  // 100 MiB
constexpr uint64_t MIN_PE_SIZE = 64;

// At least 64 bytes, beginning with 'M' 'Z'.
inline bool passes_pe_gate(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= MIN_PE_SIZE && bytes[0] == 0x4D && bytes[1] == 0x5A;
}
