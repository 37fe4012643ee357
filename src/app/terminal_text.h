// Names written to a terminal: file names are hostile input, and a terminal
// obeys the control characters in what it is sent (a new line that forges a
// result line, a title change, a cleared screen).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The text with every character that could drive a terminal written in a
// visible form: control characters (C0, DEL, and C1 written in UTF-8) and
// bytes that are not part of a UTF-8 character as "\xHH", except line feed,
// tab and carriage return as "\n", "\t" and "\r"; the backslash itself as
// "\\", so that the form reads back one way. Everything else, printable
// ASCII and UTF-8 characters, is kept. With a limit, the form of the longest
// start of text whose form takes at most limit bytes: the cut never splits a
// character or an escape.
std::string terminal_text(std::string_view text, size_t limit = SIZE_MAX);

// The name as written to a stream: escaped when the stream is a terminal,
// byte for byte otherwise (scripts reading a pipe or a file rely on that).
inline std::string shown_name(std::string_view name, bool on_terminal) {
  return on_terminal ? terminal_text(name) : std::string(name);
}
