// Escaping of names for a terminal (see terminal_text.h).
#include "app/terminal_text.h"

#include <cstdint>

#include "app/utf8.h"

namespace {

void append_hex(std::string& out, uint8_t b) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out += HEX[b >> 4];
  out += HEX[b & 0xF];
}

bool needs_escape(uint8_t b) { return b < 0x20 || b == 0x7F || b == '\\' || b >= 0x80; }

// Appends the shown form of the character at text[i], or of the byte there
// when it begins none, and returns how many bytes of text it took.
size_t append_shown(std::string& out, std::string_view text, size_t i) {
  const uint8_t b = static_cast<uint8_t>(text[i]);
  if (b >= 0x80) {
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      append_hex(out, b);
      return 1;
    }
    if (utf8_is_c1(text, i, n)) {
      for (size_t k = 0; k < n; ++k) append_hex(out, static_cast<uint8_t>(text[i + k]));
    } else {
      out.append(text.substr(i, n));
    }
    return n;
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
  return 1;
}

}  // namespace

std::string terminal_text(std::string_view text, size_t limit) {
  size_t i = 0;
  while (i < text.size() && i < limit && !needs_escape(static_cast<uint8_t>(text[i]))) ++i;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const size_t before = out.size();
    const size_t taken = append_shown(out, text, i);
    if (out.size() > limit) {
      out.resize(before);
      break;
    }
    i += taken;
  }
  return out;
}
