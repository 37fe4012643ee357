// The progress line: a frame about every 100 ms from a background thread,
// erased before each result line and at the end.
#include "app/progress.h"

#include "app/terminal_text.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* ERASE_LINE = "\r\033[2K";
constexpr size_t NAME_MAX_SHOWN = 40;

}  // namespace

void sleep_ms(int ms) {
  timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

std::string progress_display_name(const std::string& name) {
  // The line is for a terminal whatever standard error is: a name's control
  // characters are always shown escaped.
  std::string shown = terminal_text(name);
  if (shown.size() <= NAME_MAX_SHOWN) return shown;
  return terminal_text(name, NAME_MAX_SHOWN - 3) + "...";
}

ProgressSpinner::~ProgressSpinner() {
  // Only a spinner left running: one never started or already stopped must
  // not write another erase.
  if (thread.joinable()) stop();
}

void ProgressSpinner::start(int32_t n) {
  total = n;
  running = true;
  thread = std::thread(&ProgressSpinner::draw_loop, this);
}

void ProgressSpinner::update(int32_t index, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  current = index;
  current_name = progress_display_name(name);
}

void ProgressSpinner::stop() {
  running = false;
  if (thread.joinable()) thread.join();
  std::fputs(ERASE_LINE, stderr);
  std::fflush(stderr);
}

void ProgressSpinner::draw_loop() {
  static const char FRAMES[] = "|/-\\";
  unsigned frame = 0;
  while (running) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::fprintf(stderr, "%s[%c] Scanning %d/%d: %s", ERASE_LINE, FRAMES[frame % 4], current,
                   total, current_name.c_str());
      std::fflush(stderr);
      ++frame;
    }
    for (int i = 0; i < 10 && running; ++i) sleep_ms(10);
  }
}

void erase_progress_line(ProgressSpinner& spinner) {
  std::lock_guard<std::mutex> lock(spinner.mutex);
  std::fputs(ERASE_LINE, stderr);
  std::fflush(stderr);
}
