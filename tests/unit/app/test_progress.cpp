#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/progress.h"

namespace {

TEST(Progress, DisplayNameCutsAtFortyBytesBetweenCharacters) {
  const auto a = [](size_t n) { return std::string(n, 'a'); };
  const struct {
    std::string name, shown;
  } cases[] = {
      {"", ""},
      {a(40), a(40)},
      {a(37) + "bcde", a(37) + "..."},
      // Whole when the shown form fits in 40 bytes.
      {a(35) + "\xc3\xa9zzz", a(35) + "\xc3\xa9zzz"},
      {a(34) + "\nzzzz", a(34) + "\\nzzzz"},
      // Cut before a character or an escape that would end past byte 37.
      {a(36) + "\xc3\xa9zzz", a(36) + "..."},
      {a(34) + "\xf0\x9f\x98\x80zzz", a(34) + "..."},
      {a(36) + "\x1bzz", a(36) + "..."},
      {a(35) + "\xffzz", a(35) + "..."},
      {a(30) + "\xc2\x9b" + a(10), a(30) + "..."},
      // ... and after one that ends at byte 37.
      {a(35) + "\nzzzz", a(35) + "\\n..."},
      {a(29) + "\xc2\x9b" + a(10), a(29) + "\\xc2\\x9b..."},
      {a(33) + "\xf0\x9f\x98\x80zzzz", a(33) + "\xf0\x9f\x98\x80..."},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_display_name(c.name), c.shown) << c.name;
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
