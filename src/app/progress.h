// The progress line on standard error and its drawing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The drawing thread has one owner: a spinner still running when it is
// destroyed (an exception unwinding past its user) is stopped first.
class ProgressSpinner {
 public:
  ProgressSpinner() = default;
  ~ProgressSpinner();
  ProgressSpinner(const ProgressSpinner&) = delete;
  ProgressSpinner& operator=(const ProgressSpinner&) = delete;

  void start(int32_t total);
  void update(int32_t index, const std::string& name);
  // Joins the drawing thread, if any, then erases the line. A second call
  // only erases again.
  void stop();

 private:
  void draw_loop();
  friend void erase_progress_line(ProgressSpinner& spinner);

  std::atomic<bool> running{false};
  std::thread thread;
  std::mutex mutex;
  std::string current_name;
  int32_t current = 0;
  int32_t total = 0;
};

// The name as the line shows it: escaped as on a terminal (terminal_text),
// at most 40 bytes; a longer one is cut after the whole characters and
// escapes that fit in 37 bytes, and "..." follows.
std::string progress_display_name(const std::string& name);

// A relative sleep, restarted for the time that remains when a signal
// interrupts it.
void sleep_ms(int ms);

// Erases the progress line under the spinner's mutex (before a result line).
void erase_progress_line(ProgressSpinner& spinner);
