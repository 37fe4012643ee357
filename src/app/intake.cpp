// File intake: the size gate, the whole-file read and the PE gate, then the
// local decision (Solo mode's per-file scan).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "app/fd.h"
#include "app/intake.h"
#include "app/intake_testing.h"
#include "app/scan.h"
#include "app/sha256.h"
#include "app/verdict.h"
#include "features/features.h"

namespace {

ssize_t system_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

FileReadFn file_read = system_read;

int system_fstatfs(int fd, struct statfs* out) { return ::fstatfs(fd, out); }

FileSystemStatFn file_system_stat = system_fstatfs;

// Not in every kernel's headers.
constexpr decltype(statfs::f_type) CONFIGFS_MAGIC = 0x62656570;

// The kernel's own file systems, whose files are made up when read and may
// report a size they do not hold (a sysfs attribute reports a page). No disk,
// network or memory file system is among them: a regular file there that
// reads short is one that changed.
bool on_pseudo_file_system(int fd) {
  struct statfs sf {};
  if (file_system_stat(fd, &sf) != 0) return false;
  switch (sf.f_type) {
    case SYSFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CONFIGFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A write to the file between two looks changes its size or its
// modification time.
bool same_content_stamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// read(2), going on after interruptions.
ssize_t read_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t got = file_read(fd, p, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

void set_file_read(FileReadFn fn) { file_read = fn ? fn : system_read; }

void set_file_system_stat(FileSystemStatFn fn) {
  file_system_stat = fn ? fn : system_fstatfs;
}

FileImage read_file(const std::string& path) {
  FileImage image;
  // O_NONBLOCK: a FIFO put in place of a listed file must not block the run;
  // it has no size, so it yields nothing below.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return image;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return image;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  // Sizes above the intake limit are refused here too, so that a file that
  // grew after the size gate cannot make us allocate without bound.
  if (end <= 0 || static_cast<uint64_t>(end) > MAX_FILE_SIZE ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return image;
  }
  // A file whose buffer cannot be had is one that cannot be read; the run
  // goes on with the next file instead of ending.
  try {
    image.bytes.resize(static_cast<size_t>(end));
  } catch (const std::bad_alloc&) {
    return image;
  }

  // Only the bytes of one state of the file may be hashed, scored or sent:
  // a read cut short would leave a tail the file never held, and one that
  // went on while the file was written would mix two contents.
  image.status = ReadStatus::changed;
  size_t got = 0;
  bool ended_early = false;
  while (got < image.bytes.size()) {
    const ssize_t n = read_some(fd.get(), image.bytes.data() + got, image.bytes.size() - got);
    if (n == 0) {
      ended_early = true;
      break;
    }
    if (n < 0) {
      image.status = ReadStatus::failed;
      image.error = errno;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (image.status != ReadStatus::failed) {
    // A file read to its size gets one more read, which must find its end.
    uint8_t probe = 0;
    const ssize_t more = ended_early ? 0 : read_some(fd.get(), &probe, 1);
    struct stat after {};
    if (more < 0 || ::fstat(fd.get(), &after) != 0) {
      image.status = ReadStatus::failed;
      image.error = errno;
    } else if (ended_early) {
      // Decided by what the file is, never by its stamps: a regular file
      // emptied and written back keeps its size, and its times too when the
      // writer restores them or the file system keeps whole seconds.
      if (on_pseudo_file_system(fd.get())) image.status = ReadStatus::short_pseudo;
    } else if (more == 0 && same_content_stamp(before, after)) {
      image.status = ReadStatus::ok;
    }
  }
  if (image.status == ReadStatus::short_pseudo) {
    image.bytes.resize(got);
  } else if (image.status != ReadStatus::ok) {
    std::vector<uint8_t>().swap(image.bytes);
  }
  return image;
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

  FileImage read = read_file(path);
  switch (read.status) {
    case ReadStatus::ok:
      break;
    case ReadStatus::unopenable:
      r.is_error = true;
      r.error = "Cannot read file";
      return {};
    case ReadStatus::failed:
      r.is_error = true;
      r.error = std::string("Cannot read file: ") + std::strerror(read.error);
      return {};
    case ReadStatus::short_pseudo:
      // What a pseudo-file holds is passed over as any other file that is
      // no PE image; a PE image cut short is not the file it claims to be.
      if (!passes_pe_gate(read.bytes)) return {};
      [[fallthrough]];
    case ReadStatus::changed:
      r.is_error = true;
      r.error = "File changed while being read";
      return {};
  }
  std::vector<uint8_t> image = std::move(read.bytes);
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
