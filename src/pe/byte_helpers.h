// Byte helpers shared by the parser and the feature steps: C-locale
// lowercasing, NUL-terminated strings and byte entropy.
#pragma once

#include <cstdint>
#include <string>

// C-locale lowercase of one byte: only A-Z change. The one lowercasing rule
// of the program; the string forms below apply it byte by byte.
constexpr unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Lowercases s in place, for callers that reuse one buffer.
void tolower_in_place(std::string& s);

// C-locale lowercase copy: only A-Z change.
std::string tolower_str(const std::string& s);

// The bytes at offset up to the first NUL, at most max_len of them and never
// past the image end; empty when offset lies outside the image.
std::string read_cstring(const uint8_t* data, uint64_t size, uint64_t offset, uint64_t max_len);

// Adds the byte counts of [p, p + n) to counts.
void count_bytes(const uint8_t* p, uint64_t n, uint64_t counts[256]);

// Shannon entropy in bits per byte; 0.0 for an empty range.
double calc_entropy(const uint8_t* data, uint64_t n);

// The same entropy from the 256 byte counts of n bytes, summed in increasing
// byte value: every user that already holds counts gets calc_entropy's
// exact double from it.
double entropy_from_counts(const uint64_t counts[256], uint64_t n);
