// File intake: whole-file reads and writes, the gates and the per-file record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/intake_gates.h"
#include "app/scan_result.h"

// The file's bytes, or an empty vector when it cannot be opened, is empty, is
// no seekable file, or is larger than MAX_FILE_SIZE (a file that grew after
// the size gate cannot make the intake allocate without bound).
std::vector<uint8_t> read_file(const std::string& path);

// Writes all n bytes at p to fd, going on after short writes and
// interruptions. False when a write fails, with errno saying why.
bool write_all(int fd, const char* p, size_t n);

// The last component of a path: the name shown on the progress line and sent
// to the verdict server.
std::string base_name(const std::string& path);

// The intake of one file: size gate, whole-file read, PE gate and SHA-256,
// recorded in r (is_error/error, is_pe, sha256). Returns the image of a file
// that passed the PE gate, else an empty vector. A size that cannot be had is
// the error "Cannot stat file"; so is an empty file with empty_is_error (Solo
// mode), which is otherwise passed over silently, as is a file above
// MAX_FILE_SIZE.
std::vector<uint8_t> intake_file(const std::string& path, bool empty_is_error, ScanResult& r);
