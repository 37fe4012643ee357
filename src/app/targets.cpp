// Expansion of the command line's targets into the ordered file list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "app/fd.h"
#include "app/options.h"
#include "app/terminal_text.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool is_dir = false;  // a real directory (never a link to one); else a regular file
};

// A directory on the current path: its entries (read in full when it was
// opened), how far the walk has got through them, and where its own path
// ends in the shared path buffer.
struct Frame {
  std::vector<Entry> entries;
  size_t next = 0;
  size_t path_len = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Why the walk holds no descriptor of this directory, so that its
  // subdirectories cannot be opened (0 while it holds one).
  int no_descriptor = 0;
};

// A directory the walk could not enter or read: its files are not scanned,
// and the run says so. Names are escaped on a terminal, as result lines are.
void warn_directory(const char* what, const std::string& path, int err, bool terminal) {
  std::fprintf(stderr, "Warning: cannot %s directory '%s': %s\n", what,
               shown_name(path, terminal).c_str(), std::strerror(err));
}

bool same_dir(int fd, const Frame& f) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == f.dev && st.st_ino == f.ino;
}

// Appends an entry's name to its directory's path.
void append_name(std::string& path, const char* name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

// An entry of dir whose type could not be read: its file, if it is one, is
// not scanned, and the run says so. One that is not there (a dangling link,
// an entry removed meanwhile) has no file to lose and passes silently.
void warn_entry(const std::string& dir, const char* name, int err, bool terminal) {
  if (err == ENOENT || err == ENOTDIR) return;
  try {
    std::string path = dir;
    append_name(path, name);
    std::fprintf(stderr, "Warning: cannot stat entry '%s': %s\n",
                 shown_name(path, terminal).c_str(), std::strerror(err));
  } catch (const std::bad_alloc&) {
    // No memory to name it: the walk still goes on.
  }
}

// Reads every entry of the open directory fd (whose path is dir), which stays
// open and is read directly, so that listing takes no descriptor of its own:
// the regular files (links followed) and, when wanted, the real
// subdirectories, in listing order. Anything else is left out; an entry whose
// type cannot be had is named in a warning unless it is gone. A listing cut
// short by an error keeps what was read and sets `err`.
std::vector<Entry> read_entries(int fd, const std::string& dir, bool want_dirs, bool terminal,
                                int& err) {
  std::vector<Entry> out;
  err = 0;
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + at);
      if (d->d_reclen == 0) return out;  // never from the kernel; no endless loop either
      at += d->d_reclen;
      const char* name = d->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = d->d_type;
      struct stat st {};
      // Some file systems leave the type out of the listing.
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          warn_entry(dir, name, errno, terminal);
          continue;
        }
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (type == DT_LNK) {
        if (::fstatat(fd, name, &st, 0) != 0) {
          warn_entry(dir, name, errno, terminal);
          continue;
        }
        // A link to anything but a regular file names nothing to scan.
        if (!S_ISREG(st.st_mode)) continue;
        type = DT_REG;
      }
      if (type != DT_REG && !(type == DT_DIR && want_dirs)) continue;
      try {
        out.push_back({name, type == DT_DIR});
      } catch (const std::bad_alloc&) {
        // Lose this one entry and go on with the next.
      }
    }
  }
  return out;
}

// Lists the regular files under dir, depth first: each entry in listing
// order, a subdirectory's files right after its entry. Directory links are
// never followed, so a link loop cannot trap the walk. A directory that
// cannot be opened or read (permission, no descriptor left, gone) is named in
// a warning on standard error, and the walk goes on with the next entry.
//
// The walk's memory is the path being walked plus the entries of the
// directories on it, and it holds at most three descriptors whatever the
// depth (two but for a moment): a directory is read in full, and only the
// descriptor of the one being walked is kept; coming back, its parent is
// reopened through "..", checked to be the same directory.
void walk(const std::string& dir, bool recursive, bool terminal, std::vector<std::string>& files) {
  constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  constexpr size_t NONE = static_cast<size_t>(-1);
  // The one directory descriptor held across steps, and the frame it is of:
  // only that frame's subdirectories can be opened.
  Fd cur(::open(dir.c_str(), DIR_FLAGS));
  struct stat st {};
  if (!cur.ok() || ::fstat(cur.get(), &st) != 0) {
    warn_directory("open", dir, errno, terminal);
    return;
  }
  size_t cur_level = 0;

  std::string path = dir;
  std::vector<Frame> stack;
  int err = 0;
  try {
    stack.push_back({read_entries(cur.get(), path, recursive, terminal, err), 0, path.size(),
                     st.st_dev, st.st_ino});
  } catch (const std::bad_alloc&) {
    return;
  }
  if (err != 0) warn_directory("read", path, err, terminal);

  while (!stack.empty()) {
    const size_t level = stack.size() - 1;
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      const size_t p = level - 1;
      Frame& parent = stack[p];
      path.resize(parent.path_len);
      if (cur_level == p) continue;
      // Back up to the parent through "..". Should it have moved meanwhile,
      // its path is tried; failing that, its remaining subdirectories cannot
      // be opened.
      errno = EBADF;
      Fd up(cur.ok() ? ::openat(cur.get(), "..", DIR_FLAGS) : -1);
      if (!up.ok() || !same_dir(up.get(), parent)) {
        errno = ENAMETOOLONG;
        up = Fd(path.size() < PATH_MAX ? ::open(path.c_str(), DIR_FLAGS) : -1);
        if (up.ok() && !same_dir(up.get(), parent)) {
          up.reset();
          errno = ESTALE;
        }
      }
      if (!up.ok()) parent.no_descriptor = errno;
      cur = std::move(up);
      cur_level = cur.ok() ? p : NONE;
      continue;
    }

    const Entry& e = top.entries[top.next++];
    const size_t base = path.size();
    try {
      append_name(path, e.name.c_str());
      if (!e.is_dir) files.push_back(path);
    } catch (const std::bad_alloc&) {
      path.resize(base);
      continue;
    }
    if (!e.is_dir) {
      path.resize(base);
      continue;
    }
    if (cur_level != level) {
      warn_directory("open", path, top.no_descriptor, terminal);
      path.resize(base);
      continue;
    }

    Fd child(::openat(cur.get(), e.name.c_str(), DIR_FLAGS | O_NOFOLLOW));
    if (!child.ok() || ::fstat(child.get(), &st) != 0) {
      warn_directory("open", path, errno, terminal);
      path.resize(base);
      continue;
    }
    // The child's descriptor replaces the parent's only when the way back
    // through ".." works. It does not in a directory that can be listed but
    // not searched, whose subdirectories cannot be opened anyway: the parent's
    // is kept then.
    int no_way_back = 0;
    {
      Fd up(::openat(child.get(), "..", DIR_FLAGS));
      if (!up.ok()) {
        no_way_back = errno;
      } else if (!same_dir(up.get(), top)) {
        no_way_back = ESTALE;
      }
    }
    try {
      stack.push_back({read_entries(child.get(), path, recursive, terminal, err), 0, path.size(),
                       st.st_dev, st.st_ino, no_way_back});
    } catch (const std::bad_alloc&) {
      path.resize(base);
      continue;
    }
    if (err != 0) warn_directory("read", path, err, terminal);
    if (no_way_back == 0) {
      cur = std::move(child);
      cur_level = level + 1;
    }
  }
}

}  // namespace

std::vector<std::string> expand_targets(const Options& opts) {
  std::vector<std::string> files;
  for (const std::string& target : opts.targets) {
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);  // follows symlinks
    if (!ec && fs::is_regular_file(st)) {
      files.push_back(target);
    } else if (!ec && fs::is_directory(st)) {
      walk(target, opts.recursive, opts.stderr_is_terminal, files);
    } else {
      std::fprintf(stderr, "Warning: '%s' not found\n",
                   shown_name(target, opts.stderr_is_terminal).c_str());
    }
  }
  return files;
}
