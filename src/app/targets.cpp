// Expansion of the command line's targets into the ordered file list.
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "app/options.h"

namespace fs = std::filesystem;

namespace {

// Follows a symlink entry; an entry whose type cannot be read is no regular file.
bool entry_is_regular(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && !ec;
}

template <typename Iterator>
void walk(const std::string& dir, std::vector<std::string>& files) {
  std::error_code ec;
  // Directories we may not enter are passed over silently; directory symlinks
  // are never followed (the default), so a link loop cannot trap the walk.
  Iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const Iterator end;
  while (it != end) {
    try {
      if (entry_is_regular(*it)) files.push_back(it->path().string());
    } catch (const std::bad_alloc&) {
      // Lose this one entry and go on with the next.
    }
    it.increment(ec);
    // An error while advancing leaves the iterator at its end in this
    // implementation; the walk of this target is then over.
    if (ec) ec.clear();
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
      if (opts.recursive) {
        walk<fs::recursive_directory_iterator>(target, files);
      } else {
        walk<fs::directory_iterator>(target, files);
      }
    } else {
      std::fprintf(stderr, "Warning: '%s' not found\n", target.c_str());
    }
  }
  return files;
}
