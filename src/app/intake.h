// File intake: whole-file reads and writes, the gates and the per-file record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/intake_gates.h"
#include "app/scan_result.h"

// How a whole-file read ended.
enum class ReadStatus {
  ok,
  // Cannot be opened, is empty, is no seekable file, is larger than
  // MAX_FILE_SIZE (a file that grew after the size gate cannot make the
  // intake allocate without bound), or no buffer for it can be had.
  unopenable,
  // A read failed part way; FileImage::error says why.
  failed,
  // The file held more than the size it had when opened, or ended before it
  // (off the pseudo file systems), or was written to while it was read: the
  // bytes read were never the file's content at any one moment.
  changed,
  // The file ended before the size it reported and lies on one of the
  // kernel's pseudo file systems (sysfs, procfs and the like), whose files
  // report a page and hold less. bytes holds what was read, for the PE gate
  // to judge: a short read is harmless only for a file that is no PE image
  // anyway. A file anywhere else that ends early is `changed`.
  short_pseudo,
};

struct FileImage {
  std::vector<uint8_t> bytes;  // the whole file when ok, what was read when short_pseudo, else empty
  ReadStatus status = ReadStatus::unopenable;
  int error = 0;  // the errno of a failed read
};

// Reads the whole file named by path, as large as it was when opened.
FileImage read_file(const std::string& path);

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
// MAX_FILE_SIZE. A read that does not give the file's content is an error
// too: "Cannot read file" (with the reason when a read failed part way), or
// "File changed while being read"; nothing is hashed or scored then.
std::vector<uint8_t> intake_file(const std::string& path, bool empty_is_error, ScanResult& r);
