// SHA-256 back ends behind sha256_compute (declared in app/intake.h).
#pragma once

#include <cstdint>
#include <string>

// The table of FIPS 180-4 round constants.
extern const uint32_t SHA256_K[64];

// Portable implementation; always available.
std::string sha256_compute_portable(const uint8_t* data, uint64_t size);

// True when this processor has the SHA extensions (with SSSE3 and SSE4.1).
bool sha256_hw_available();

// SHA-extension implementation; call only when sha256_hw_available().
std::string sha256_compute_hw(const uint8_t* data, uint64_t size);
