#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/progress.h"

namespace {

TEST(Progress, DisplayNameCutsAtFortyBytes) {
  EXPECT_EQ(progress_display_name(""), "");
  EXPECT_EQ(progress_display_name(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(progress_display_name(std::string(37, 'a') + "bcde"), std::string(37, 'a') + "...");
  // Bytes, not characters: a multi-byte character may be cut.
  const std::string utf8 = std::string(36, 'a') + "\xc3\xa9" + "zzz";
  EXPECT_EQ(progress_display_name(utf8), std::string(36, 'a') + "\xc3" + "...");
}

TEST(Progress, FramesThenEraseAtStop) {
  testing::internal::CaptureStderr();
  {
    ProgressSpinner s;
    s.update(3, "setup.exe");
    s.start(12);
    // Let a few frames be drawn (one per ~100 ms).
    for (int i = 0; i < 50; ++i) {
      struct timespec t{0, 10000000L};
      nanosleep(&t, nullptr);
    }
    erase_progress_line(s);
    s.stop();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string erase = "\r\033[2K";
  EXPECT_EQ(err.rfind(erase + "[|] Scanning 3/12: setup.exe", 0), 0u) << err;
  EXPECT_NE(err.find(erase + "[/] Scanning 3/12: setup.exe"), std::string::npos) << err;
  // After the last frame only erase sequences, and stop's erase is last.
  std::string tail = err.substr(err.rfind("setup.exe") + 9);
  ASSERT_FALSE(tail.empty());
  for (size_t i = 0; i < tail.size(); i += erase.size()) EXPECT_EQ(tail.substr(i, erase.size()), erase);
  EXPECT_EQ(err.find('\n'), std::string::npos);
}

TEST(Progress, StopWithoutStartStillErases) {
  testing::internal::CaptureStderr();
  ProgressSpinner s;
  s.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r\033[2K");
}

}  // namespace
