#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/intake.h"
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
  EXPECT_EQ(read_file(write("x", std::string("MZ\0\x01", 4))),
            (std::vector<uint8_t>{'M', 'Z', 0, 1}));
  EXPECT_TRUE(read_file(write("empty", "")).empty());
  EXPECT_TRUE(read_file((dir / "missing").string()).empty());
  EXPECT_TRUE(read_file(dir.string()).empty());
  // A FIFO must neither block nor yield bytes.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(read_file(fifo).empty());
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

}  // namespace
