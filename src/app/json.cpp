// JSON string escaping for the result lines and the request body.
#include "app/json.h"

// Control characters use the short escapes where JSON has one (\b \f \n \r
// \t) and \u00XX otherwise; every other byte passes unchanged.
void append_json_escaped(std::string& out, const std::string& s) {
  static const char HEX[] = "0123456789abcdef";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}
