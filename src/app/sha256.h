// SHA-256: the digest of a whole buffer and its two back ends.
#pragma once

#include <cstdint>
#include <string>

// SHA-256 as 64 lowercase hex digits, with the SHA extensions when this
// processor has them.
std::string sha256_compute(const uint8_t* data, uint64_t size);

// The table of FIPS 180-4 round constants.
extern const uint32_t SHA256_K[64];

// Portable implementation; always available.
std::string sha256_compute_portable(const uint8_t* data, uint64_t size);

// True when this processor has the SHA extensions (with SSSE3 and SSE4.1).
bool sha256_hw_available();

// SHA-extension implementation; call only when sha256_hw_available().
std::string sha256_compute_hw(const uint8_t* data, uint64_t size);
