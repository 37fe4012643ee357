// Escaping of names for a terminal (see terminal_text.h).
#include "app/terminal_text.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 character at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = at(i);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void append_hex(std::string& out, uint8_t b) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out += HEX[b >> 4];
  out += HEX[b & 0xF];
}

bool needs_escape(uint8_t b) { return b < 0x20 || b == 0x7F || b == '\\' || b >= 0x80; }

}  // namespace

std::string terminal_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !needs_escape(static_cast<uint8_t>(text[i]))) ++i;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) {
      const size_t n = utf8_length(text, i);
      // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
      const bool c1 = n == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F;
      if (n == 0 || c1) {
        const size_t bytes = n == 0 ? 1 : n;
        for (size_t k = 0; k < bytes; ++k) append_hex(out, static_cast<uint8_t>(text[i + k]));
        i += bytes;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (needs_escape(b)) {
          append_hex(out, b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  return out;
}
