// JSON text shared by the result lines and the verdict-server request.
#pragma once

#include <string>

// Appends s to out as the inside of a JSON string, always valid UTF-8:
// quote, backslash and controls escaped, and each byte of no UTF-8
// character as \udcXX (XX the byte), which reads back to the bytes as
// Python's "surrogateescape" does.
void append_json_escaped(std::string& out, const std::string& s);
