// File intake: the size gate, the whole-file read and the PE gate, then the
// local decision (Solo mode's per-file scan).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "app/intake.h"
#include "app/scan.h"
#include "app/sha256.h"
#include "app/verdict.h"
#include "features/features.h"

std::vector<uint8_t> read_file(const std::string& path) {
  // O_NONBLOCK: a FIFO put in place of a listed file must not block the run;
  // it has no size, so it yields nothing below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::vector<uint8_t> bytes;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // Sizes above the intake limit are refused here too, so that a file that
  // grew after the size gate cannot make us allocate without bound.
  if (end > 0 && static_cast<uint64_t>(end) <= MAX_FILE_SIZE && ::lseek(fd, 0, SEEK_SET) == 0) {
    // A file whose buffer cannot be had is one that cannot be read; the run
    // goes on with the next file instead of ending.
    try {
      bytes.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return {};
    }
    size_t got = 0;
    // A file that shrank meanwhile leaves the tail zero; one that grew is cut.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return bytes;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<uint8_t> intake_file(const std::string& path, bool empty_is_error, ScanResult& r) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);  // follows symlinks
  if (ec || (size == 0 && empty_is_error)) {
    r.is_error = true;
    r.error = "Cannot stat file";
    return {};
  }
  if (size == 0) return {};
  if (size > MAX_FILE_SIZE) return {};

  std::vector<uint8_t> image = read_file(path);
  if (image.empty()) {
    r.is_error = true;
    r.error = "Cannot read file";
    return {};
  }
  if (!passes_pe_gate(image)) return {};

  r.is_pe = true;
  r.sha256 = sha256_compute(image.data(), image.size());
  return image;
}

ScanResult scan_file(const Scanner& scanner, const std::string& path, const Options& opts) {
  ScanResult r;
  r.path = path;
  // The image is released when this returns, on every path.
  const std::vector<uint8_t> image = intake_file(path, /*empty_is_error=*/true, r);
  if (image.empty()) return r;

  float features[FEATURE_COUNT];
  extract_all_features(image.data(), image.size(), features);
  r.dump_error = dump_feature_vector(features, opts);
  apply_local_verdict(scanner, features, image.data(), image.size(), opts, true, r);
  return r;
}
