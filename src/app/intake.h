// File intake: whole-file reads, the PE gate and SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t MAX_FILE_SIZE = 104857600;  // 100 MiB
constexpr uint64_t MIN_PE_SIZE = 64;

// The file's bytes, or an empty vector when it cannot be opened, is empty, is
// no seekable file, or is larger than MAX_FILE_SIZE (a file that grew after
// the size gate cannot make the intake allocate without bound).
std::vector<uint8_t> read_file(const std::string& path);

// SHA-256 as 64 lowercase hex digits.
std::string sha256_compute(const uint8_t* data, uint64_t size);

// At least 64 bytes, beginning with 'M' 'Z'.
inline bool passes_pe_gate(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= MIN_PE_SIZE && bytes[0] == 0x4D && bytes[1] == 0x5A;
}
