// JSON string escaping for the result lines and the request body.
#include "app/json.h"

#include <cstdint>
#include <string_view>

#include "app/utf8.h"

namespace {

void append_u_escape(std::string& out, uint16_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// The lone low surrogates U+DC80..U+DCFF stand for the bytes 0x80..0xFF.
constexpr uint16_t RAW_BYTE_BASE = 0xDC00;

}  // namespace

// Control characters use the short escapes where JSON has one (\b \f \n \r
// \t) and \u00XX otherwise, DEL and the C1 controls included, so that a
// line shown on a terminal cannot drive it. A byte that begins no UTF-8
// character becomes the escape of a lone surrogate, \udcXX: a well-formed
// name holds no surrogate, so two names stay apart, and the text stays
// UTF-8. An ill-formed sequence is taken one byte at a time; its later bytes
// are continuation bytes, which begin no character, so every byte of it is
// escaped, as the maximal-subpart rule would have it too. Well-formed UTF-8
// passes unchanged.
void append_json_escaped(std::string& out, const std::string& s) {
  const std::string_view text(s);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_length(text, i);
      if (n == 0) {
        append_u_escape(out, RAW_BYTE_BASE | c);
        ++i;
        continue;
      }
      if (utf8_is_c1(text, i, n)) {
        append_u_escape(out, static_cast<uint8_t>(text[i + 1]));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}
