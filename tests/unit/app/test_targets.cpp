/*
 * Tests expand_targets, which turns Options::targets into the list of files to scan. The fixture
 * builds a temporary tree under /tmp and removes it afterwards. The tree has three files at
 * different depths, a directory link back to the top, a dangling link and a link to a file.
 * expand() wraps one call with the recursive flag. Cases check plain and recursive listings, that
 * file arguments keep their spelling and repeat, and the warnings written to stderr.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/options.h"

namespace fs = std::filesystem;

namespace {

class Targets : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qv_targets_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "d/sub/deeper");
    touch(root / "d/a.exe");
    touch(root / "d/sub/b.dll");
    touch(root / "d/sub/deeper/c.sys");
    // A loop back to the top and a dangling link: neither is followed or listed.
    fs::create_directory_symlink(root / "d", root / "d/sub/loop");
    fs::create_symlink(root / "missing", root / "d/dangling");
    // A link to a regular file is listed like the file itself, unlike the directory link.
    fs::create_symlink(root / "d/a.exe", root / "d/link.exe");
  }
  void TearDown() override { fs::remove_all(root); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  std::vector<std::string> expand(std::vector<std::string> targets, bool recursive) {
    Options o;
    o.targets = std::move(targets);
    o.recursive = recursive;
    return expand_targets(o);
  }
  // Walk order is not fixed, so listings are sorted before they are compared.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path root;
};

TEST_F(Targets, DirectEntriesOnlyWithoutRecursion) {
  const std::string d = (root / "d").string();
  EXPECT_EQ(sorted(expand({d}, false)), (std::vector<std::string>{d + "/a.exe", d + "/link.exe"}));
}

TEST_F(Targets, RecursiveWalkDoesNotFollowDirectoryLinks) {
  const std::string d = (root / "d").string();
  // The trailing slash on the argument is not doubled in the listed paths. Entries below the
  // looping link never appear.
  EXPECT_EQ(sorted(expand({d + "/"}, true)),
            (std::vector<std::string>{d + "/a.exe", d + "/link.exe", d + "/sub/b.dll",
                                      d + "/sub/deeper/c.sys"}));
}

// A file argument comes back exactly as given, ./ included, once per mention. The missing path and
// '-x' each produce one warning and no entry.
TEST_F(Targets, FilesKeepTheirSpellingAndRepeat) {
  const std::string a = (root / "d/./a.exe").string();
  testing::internal::CaptureStderr();
  const auto files = expand({a, (root / "nope").string(), a, "-x"}, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(files, (std::vector<std::string>{a, a}));
  EXPECT_EQ(err, "Warning: '" + (root / "nope").string() + "' not found\nWarning: '-x' not found\n");
}

TEST_F(Targets, SymlinkLoopTargetIsNotFound) {
  fs::create_symlink(root / "self", root / "self");
  testing::internal::CaptureStderr();
  // Neither the self-referencing link nor /dev/null yields an entry. Each gets the not-found
  // warning, and the result is empty.
  EXPECT_TRUE(expand({(root / "self").string(), "/dev/null"}, true).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: '" + (root / "self").string() + "' not found\nWarning: '/dev/null' not found\n");
}

TEST_F(Targets, EntryWhoseTypeCannotBeReadIsNamed) {
  // A link loop has no type to read; the dangling link of the fixture is
  // simply gone and stays silent.
  fs::create_symlink("self.exe", root / "d/self.exe");
  const std::string d = (root / "d").string();
  testing::internal::CaptureStderr();
  // Only the unreadable entry is reported. The dangling link adds neither a warning nor an entry.
  const auto files = expand({d + "/"}, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: cannot stat entry '" + d + "/self.exe': Too many levels of symbolic links\n");
  EXPECT_EQ(sorted(files), (std::vector<std::string>{d + "/a.exe", d + "/link.exe"}));
}

}  // namespace
