// JSON text shared by the result lines and the verdict-server request.
#pragma once

#include <string>

// Appends s to out with JSON string escaping (quote, backslash, controls).
void append_json_escaped(std::string& out, const std::string& s);
