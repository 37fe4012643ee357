#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/intake.h"
#include "app/intake_testing.h"
#include "app/scan.h"

namespace fs = std::filesystem;

namespace {

class Intake : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_intake_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir;
};

TEST_F(Intake, ReadFile) {
  const FileImage x = read_file(write("x", std::string("MZ\0\x01", 4)));
  EXPECT_EQ(x.status, ReadStatus::ok);
  EXPECT_EQ(x.bytes, (std::vector<uint8_t>{'M', 'Z', 0, 1}));
  // A FIFO must neither block nor yield bytes.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {write("empty", ""), (dir / "missing").string(), dir.string(), fifo}) {
    const FileImage none = read_file(p);
    EXPECT_EQ(none.status, ReadStatus::unopenable) << p;
    EXPECT_TRUE(none.bytes.empty()) << p;
  }
  // A sysfs attribute reports a page and holds a line.
  const char* const sys = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (::access(sys, R_OK) == 0) {
    const FileImage attr = read_file(sys);
    EXPECT_EQ(attr.status, ReadStatus::short_pseudo);
    EXPECT_FALSE(attr.bytes.empty());
    EXPECT_LT(attr.bytes.size(), 4096u);
  }
}

// Paths that are gone, or are no longer regular files, once the list was made.
TEST_F(Intake, VanishedOrReplacedPathsAreStatErrors) {
  const Options opts;
  const Scanner scanner;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {(dir / "gone.exe").string(), dir.string(), fifo}) {
    const ScanResult r = scan_file(scanner, p, opts);
    EXPECT_TRUE(r.is_error) << p;
    EXPECT_EQ(r.error, "Cannot stat file") << p;
    EXPECT_FALSE(r.is_pe);
    EXPECT_EQ(r.path, p);
  }
}

TEST_F(Intake, GatesBeforeAnyScoring) {
  const Options opts;
  const Scanner scanner;  // no model: these files must never reach it
  const std::string over = (dir / "over").string();
  {
    std::ofstream f(over, std::ios::binary);
    f << "MZ";
  }
  fs::resize_file(over, MAX_FILE_SIZE + 1);
  for (const std::string& p : {write("mz63", "MZ" + std::string(61, '\0')),
                               write("zm", "ZM" + std::string(100, '\0')), over}) {
    const ScanResult r = scan_file(scanner, p, opts);
    EXPECT_FALSE(r.is_error) << p;
    EXPECT_FALSE(r.is_pe) << p;
    EXPECT_TRUE(r.sha256.empty()) << p;
  }
}

// What happens to the file while the intake reads it, at the first read.
std::string g_victim;
int g_reads = 0;

ssize_t real_read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }

void reopen_and(int flags, const char* bytes, size_t n, off_t at) {
  const int w = ::open(g_victim.c_str(), flags);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::pwrite(w, bytes, n, at), static_cast<ssize_t>(n));
  ::close(w);
}

ssize_t byte_at_a_time(int fd, void* buf, size_t) { return real_read(fd, buf, 1); }
ssize_t cut_in_half(int fd, void* buf, size_t n) {
  if (g_reads++ == 0) {
    EXPECT_EQ(::truncate(g_victim.c_str(), 2048), 0);
  }
  return real_read(fd, buf, n);
}
ssize_t fails_part_way(int fd, void* buf, size_t n) {
  if (g_reads++ == 0) return real_read(fd, buf, n < 1000 ? n : 1000);
  errno = EIO;
  return -1;
}
ssize_t grows(int fd, void* buf, size_t n) {
  if (g_reads++ == 0) reopen_and(O_WRONLY | O_APPEND, "more", 4, 0);
  return real_read(fd, buf, n);
}
ssize_t rewritten_in_place(int fd, void* buf, size_t n) {
  if (g_reads++ == 0) reopen_and(O_WRONLY, "XY", 2, 200);
  return real_read(fd, buf, n);
}
// A pseudo-file: it reports more than it holds, and nothing changes.
ssize_t holds_less_than_its_size(int fd, void* buf, size_t n) {
  if (g_reads++ == 0) return real_read(fd, buf, n < 100 ? n : 100);
  return 0;
}
// Emptied while read, then written back whole with its times restored, as
// `cp -p` or `rsync -t --inplace` leave it: size and times end as they were.
const timespec kOldTimes[2] = {{1000000000, 0}, {1000000000, 0}};
const std::string* g_content = nullptr;
ssize_t emptied_and_written_back(int fd, void* buf, size_t n) {
  if (g_reads++ != 0) return real_read(fd, buf, n);
  EXPECT_EQ(::truncate(g_victim.c_str(), 0), 0);
  const ssize_t got = real_read(fd, buf, n);
  reopen_and(O_WRONLY, g_content->data(), g_content->size(), 0);
  EXPECT_EQ(::utimensat(AT_FDCWD, g_victim.c_str(), kOldTimes, 0), 0);
  return got;
}
int on_sysfs(int, struct statfs* out) {
  *out = {};
  out->f_type = SYSFS_MAGIC;
  return 0;
}

const std::string kPeContent = "MZ" + std::string(4094, 'a');
const std::string kTextContent = "always [madvise] never\n" + std::string(4072, ' ');

struct ReadCase {
  const char* what;
  FileReadFn read;
  const std::string& content;
  bool on_pseudo_fs;  // the file system reports itself as sysfs
  bool is_pe;         // what the intake finds when there is no error
  const char* error;  // nullptr: no error
};

// A file must be read as one state of its content, or not at all: a read
// that ends early, fails, finds more bytes, or overlaps a write is an error
// in every mode, and nothing is hashed, scored or dumped for it, whatever
// the file's stamps say. Only a file on a pseudo file system that holds less
// than its size, and whose bytes are no PE image, is passed over silently
// like any other non-PE file.
TEST_F(Intake, ReadThatIsNotTheFileIsAnError) {
  const char* const changed = "File changed while being read";
  const ReadCase cases[] = {
      {"byte at a time", byte_at_a_time, kPeContent, false, true, nullptr},
      {"cut in half", cut_in_half, kPeContent, false, false, changed},
      {"fails part way", fails_part_way, kPeContent, false, false,
       "Cannot read file: Input/output error"},
      {"grows", grows, kPeContent, false, false, changed},
      {"rewritten in place", rewritten_in_place, kPeContent, false, false, changed},
      {"text cut in half", cut_in_half, kTextContent, false, false, changed},
      {"emptied and written back, times kept", emptied_and_written_back, kPeContent, false, false,
       changed},
      {"text emptied and written back, times kept", emptied_and_written_back, kTextContent, false,
       false, changed},
      {"text holding less than its size on a disk", holds_less_than_its_size, kTextContent, false,
       false, changed},
      {"on a pseudo file system, read short", holds_less_than_its_size, kTextContent, true, false,
       nullptr},
      {"PE image on a pseudo file system, read short", holds_less_than_its_size, kPeContent, true,
       false, changed},
      {"byte at a time on a pseudo file system", byte_at_a_time, kPeContent, true, true, nullptr},
  };
  const Scanner scanner;  // no model: a file that gets this far would fail to score
  Options opts;
  opts.dump_features = true;
  opts.dump_path = (dir / "dump.bin").string();
  // The engine's intake first: a file that passed it wrongly would reach
  // scoring in the Solo scan, which needs a model.
  const auto check = [&](const ReadCase& c, bool solo) {
    g_victim = write("victim.exe", c.content);
    // An old time, so that a write during the read shows in the time too.
    ASSERT_EQ(::utimensat(AT_FDCWD, g_victim.c_str(), kOldTimes, 0), 0);
    g_reads = 0;
    g_content = &c.content;
    set_file_read(c.read);
    set_file_system_stat(c.on_pseudo_fs ? on_sysfs : nullptr);
    ScanResult r;
    std::vector<uint8_t> image;
    if (solo) {
      testing::internal::CaptureStderr();
      r = scan_file(scanner, g_victim, opts);
      testing::internal::GetCapturedStderr();
    } else {
      image = intake_file(g_victim, /*empty_is_error=*/false, r);
    }
    set_file_read(nullptr);
    set_file_system_stat(nullptr);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.is_error) << r.error;
      EXPECT_EQ(r.is_pe, c.is_pe);
      EXPECT_EQ(r.sha256.size(), c.is_pe ? 64u : 0u);
      if (!solo) {
        const std::string whole = c.is_pe ? c.content : "";
        EXPECT_EQ(image, std::vector<uint8_t>(whole.begin(), whole.end()));
      }
      if (!c.is_pe) {
        EXPECT_FALSE(fs::exists(opts.dump_path));
      }
      return;
    }
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.is_pe);
    EXPECT_TRUE(r.sha256.empty());
    EXPECT_EQ(r.score, 0.0);
    EXPECT_TRUE(image.empty());
    EXPECT_FALSE(fs::exists(opts.dump_path));
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    check(c, /*solo=*/false);
    if (!c.is_pe && !HasFailure()) check(c, /*solo=*/true);
  }
}

}  // namespace
