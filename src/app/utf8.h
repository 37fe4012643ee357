// The one UTF-8 decoder of the output: the terminal form and the JSON form of
// a name must agree on which bytes make a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the well-formed UTF-8 character at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the byte
// there begins none.
size_t utf8_length(std::string_view text, size_t i);

// Whether the character of length n at text[i] is a C1 control
// (U+0080..U+009F, C2 80..C2 9F in UTF-8).
inline bool utf8_is_c1(std::string_view text, size_t i, size_t n) {
  return n == 2 && static_cast<uint8_t>(text[i]) == 0xC2 &&
         static_cast<uint8_t>(text[i + 1]) <= 0x9F;
}
