// Engine tests that need a live server: the scripted verdict server of the
// command-line tests runs as a child process, and the rate-limit sleep and
// the transfer time-out are replaced so that no test waits for real.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "app/intake_testing.h"
#include "app/model.h"
#include "app/options.h"
#include "server/engine.h"
#include "server/engine_testing.h"

namespace {

const std::string REPO_DIR =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// The scripted server as a child: it prints its port and serves until its
// standard input closes. `replies_json` is every file's reply sequence,
// `script_json` maps file names to replies of their own.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& replies_json, const std::string& script_json = "{}") {
    int out_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      close(in_pipe[1]);
      close(out_pipe[0]);
      std::string script = REPO_DIR + "/tests/cli/verdict_server.py";
      execlp("python3", "python3", script.c_str(), "--replies", replies_json.c_str(),
             "--script", script_json.c_str(), "--lifetime", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    FILE* out = fdopen(out_pipe[0], "r");
    int port = 0;
    if (out && std::fscanf(out, "%d", &port) == 1) url_ = "http://127.0.0.1:" + std::to_string(port);
    if (out) std::fclose(out);
  }
  ~ScriptedServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
};

std::vector<int> slept;
int record_wait(int seconds) {
  slept.push_back(seconds);
  return 0;
}

// Records when each wait began, and makes it last one second.
std::vector<std::chrono::steady_clock::time_point> wait_starts;
int record_one_second_wait(int seconds) {
  wait_starts.push_back(std::chrono::steady_clock::now());
  slept.push_back(seconds);
  return 1;
}

struct SleepHook {
  explicit SleepHook(RateLimitWaitFn fn = record_wait) {
    slept.clear();
    wait_starts.clear();
    set_rate_limit_wait(fn);
  }
  ~SleepHook() { set_rate_limit_wait(nullptr); }
};

std::string write_pe_stub(const std::string& name, char fill) {
  auto path = std::filesystem::temp_directory_path() /
              ("qv_engine_" + std::to_string(getpid()) + "_" + name);
  std::ofstream f(path, std::ios::binary);
  std::string bytes = "MZ" + std::string(126, fill);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

WaitingJobs most_waiting;
void record_waiting(const WaitingJobs& w) {
  most_waiting.count = std::max(most_waiting.count, w.count);
  most_waiting.body_bytes = std::max(most_waiting.body_bytes, w.body_bytes);
}

struct PassHook {
  PassHook() {
    most_waiting = {};
    set_pass_observer(record_waiting);
  }
  ~PassHook() { set_pass_observer(nullptr); }
};

using Clock = std::chrono::steady_clock;

// A slow intake, as a slow disk, a network file system or a loaded machine
// makes it: each file's first read waits. Records when each file's read began.
std::chrono::milliseconds file_read_delay {0};
std::vector<Clock::time_point> file_reads;
ssize_t slow_read(int fd, void* buf, size_t count) {
  if (::lseek(fd, 0, SEEK_CUR) == 0) {
    file_reads.push_back(Clock::now());
    std::this_thread::sleep_for(file_read_delay);
  }
  return ::read(fd, buf, count);
}

struct SlowIntake {
  explicit SlowIntake(std::chrono::milliseconds per_file) {
    file_read_delay = per_file;
    file_reads.clear();
    set_file_read(slow_read);
  }
  ~SlowIntake() { set_file_read(nullptr); }
};

struct TransferTimeout {
  explicit TransferTimeout(long ms) { set_transfer_timeout_ms(ms); }
  ~TransferTimeout() { set_transfer_timeout_ms(0); }
};

// JSON result lines, one per entry.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  return lines;
}

// One line per file, in list order, each holding `expected`.
void expect_line_per_file(const std::string& out, const std::vector<std::string>& files,
                          const std::string& expected) {
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), files.size()) << out;
  for (size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(lines[k].rfind("{\"file\":\"" + files[k] + "\"", 0), 0u) << lines[k];
    EXPECT_NE(lines[k].find(expected), std::string::npos) << lines[k];
  }
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
};

// A Server-only run with JSON lines against url, its output captured; the
// files are removed afterwards.
struct JsonRun {
  ScanStats stats;
  std::string out;
  std::string err;
};
JsonRun run_server_only(const std::vector<std::string>& files, const std::string& url,
                        int32_t concurrency = 1) {
  Scanner scanner;
  Options opts;
  opts.server_only = true;
  opts.json = true;
  opts.concurrency = concurrency;
  opts.server_url = url;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  JsonRun run;
  run.stats = concurrent_scan(scanner, files, opts);
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  for (const auto& f : files) std::filesystem::remove(f);
  return run;
}

}  // namespace

TEST_F(EngineTest, EmptyListWritesNothing) {
  Scanner scanner;
  Options opts;
  opts.server_only = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ScanStats stats = concurrent_scan(scanner, {}, opts);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stats.total, 0);
  EXPECT_EQ(stats.pe_count, 0);
  EXPECT_FALSE(stats.any_malicious);
}

TEST_F(EngineTest, RateLimitRetriesEndAfterThree) {
  ScriptedServer server("[{\"status\":429,\"verdict\":\"malicious\"}]");
  ASSERT_FALSE(server.url().empty());
  SleepHook hook;
  std::vector<std::string> files = {write_pe_stub("a.exe", 'a'), write_pe_stub("b.exe", 'b')};
  const JsonRun run = run_server_only(files, server.url(), 2);
  const ScanStats& stats = run.stats;
  const std::string& out = run.out;
  const std::string& err = run.err;

  EXPECT_EQ(slept, std::vector<int>(6, 30));
  for (int k = 1; k <= 3; ++k) {
    std::string line = "\r\033[2K[Rate limited] Waiting 30s (" + std::to_string(k) + "/3)...\n";
    EXPECT_EQ(count_of(err, line), 2u) << err;
  }
  EXPECT_EQ(count_of(err, "[Rate limited]"), 6u);
  EXPECT_EQ(out, "{\"file\":\"" + files[0] + "\",\"error\":\"Server error: Server returned HTTP 429\"}\n" +
                     "{\"file\":\"" + files[1] + "\",\"error\":\"Server error: Server returned HTTP 429\"}\n");
  EXPECT_EQ(stats.total, 2);
  EXPECT_EQ(stats.pe_count, 2);
  EXPECT_EQ(stats.malicious_count, 0);
  EXPECT_FALSE(stats.any_malicious);
}

TEST_F(EngineTest, RetryStartsFromAnEmptyReply) {
  // The rate-limited reply carries a verdict of its own; only the second
  // reply's text may be read.
  ScriptedServer server(
      "[{\"status\":429,\"verdict\":\"stale\"},{\"verdict\":\"suspicious\",\"confidence\":0.5}]");
  ASSERT_FALSE(server.url().empty());
  SleepHook hook;
  std::vector<std::string> files = {write_pe_stub("c.exe", 'c')};
  const JsonRun run = run_server_only(files, server.url());
  const ScanStats& stats = run.stats;
  const std::string& out = run.out;
  const std::string& err = run.err;

  EXPECT_EQ(slept, std::vector<int>{30});
  EXPECT_EQ(err, "\r\033[2K[Rate limited] Waiting 30s (1/3)...\n");
  EXPECT_NE(out.find("\"verdict\":\"SUSPICIOUS\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"server_verdict\":\"suspicious\""), std::string::npos) << out;
  EXPECT_EQ(stats.suspicious_count, 1);
  EXPECT_EQ(stats.malicious_count, 0);
}

TEST_F(EngineTest, FinishedJobsWaitingBehindTheHeadHoldNoBodies) {
  // The head's reply is held back while the later files get valid replies of
  // the full 1 MiB the engine accepts, or one over it that aborts its
  // transfer: those files finish and wait.
  std::vector<std::string> files;
  for (char c = 'a'; c <= 'h'; ++c) files.push_back(write_pe_stub(std::string(1, c) + ".exe", c));
  const auto name = [&](size_t k) { return std::filesystem::path(files[k]).filename().string(); };
  ScriptedServer server("[{\"verdict\":\"malicious\",\"confidence\":0.9,\"pad_to\":1048576}]",
                        "{\"" + name(0) + "\":{\"verdict\":\"benign\",\"confidence\":0.1,\"delay\":2}," +
                            "\"" + name(2) + "\":{\"size\":2097152}}");
  ASSERT_FALSE(server.url().empty());
  PassHook hook;
  const JsonRun run = run_server_only(files, server.url(), 3);
  const ScanStats& stats = run.stats;
  const std::string& out = run.out;

  EXPECT_GT(most_waiting.count, 0) << "no job finished while the head was held";
  EXPECT_EQ(most_waiting.body_bytes, 0u);
  // The replies were read whole, and the results kept list order.
  EXPECT_EQ(stats.malicious_count, 6);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), files.size()) << out;
  for (size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(lines[k].rfind("{\"file\":\"" + files[k] + "\"", 0), 0u) << lines[k];
    const char* expected = k == 0   ? "\"server_verdict\":\"benign\""
                           : k == 2 ? "\"error\":\"HTTP failed: "
                                    : "\"server_verdict\":\"malicious\"";
    EXPECT_NE(lines[k].find(expected), std::string::npos) << lines[k];
  }
}

TEST_F(EngineTest, RepliesAreReadWhileSlowFilesAreTakenUp) {
  // The server answers at once, but every file takes 250 ms to read and the
  // transfers time out after 1.5 s. The text file ends the first take-up, so
  // a.exe's request is out before the eight slow files after it (2 s of
  // intake, all with room in flight) are taken up: its reply must be read
  // meanwhile, not after them.
  std::vector<std::string> files = {write_pe_stub("a.exe", 'a')};
  files.push_back(std::filesystem::path(files[0]).replace_filename(
      "qv_engine_" + std::to_string(getpid()) + "_b.txt"));
  std::ofstream(files[1]) << "not a PE file\n";
  for (char c = 'c'; c <= 'j'; ++c) files.push_back(write_pe_stub(std::string(1, c) + ".exe", c));
  ScriptedServer server("[{\"verdict\":\"malicious\",\"confidence\":0.9}]");
  ASSERT_FALSE(server.url().empty());
  SlowIntake slow(std::chrono::milliseconds(250));
  TransferTimeout timeout(1500);
  const JsonRun run = run_server_only(files, server.url(), 10);
  const ScanStats& stats = run.stats;
  const std::string& out = run.out;

  files.erase(files.begin() + 1);  // the text file prints nothing
  expect_line_per_file(out, files, "\"server_verdict\":\"malicious\"");
  EXPECT_EQ(stats.malicious_count, 9);
}

TEST_F(EngineTest, RateLimitReadDuringTakeUpHoldsTheTakeUp) {
  // a.exe is rate-limited at once while the slow files after it are taken up.
  // From the moment its 429 is read until its one-second wait is over, no
  // file may be taken up, as when the 429 is read between take-ups.
  std::vector<std::string> files;
  for (char c = 'a'; c <= 'f'; ++c) files.push_back(write_pe_stub(std::string(1, c) + ".exe", c));
  const std::string head = std::filesystem::path(files[0]).filename().string();
  ScriptedServer server("[{\"verdict\":\"malicious\",\"confidence\":0.9}]",
                        "{\"" + head + "\":[{\"status\":429}," +
                            "{\"verdict\":\"suspicious\",\"confidence\":0.5}]}");
  ASSERT_FALSE(server.url().empty());
  SleepHook hook(record_one_second_wait);
  SlowIntake slow(std::chrono::milliseconds(200));
  const JsonRun run = run_server_only(files, server.url(), 6);
  const ScanStats& stats = run.stats;
  const std::string& out = run.out;

  ASSERT_EQ(wait_starts.size(), 1u);
  const Clock::time_point wait_start = wait_starts[0];
  const auto later = std::find_if(file_reads.begin(), file_reads.end(),
                                  [&](Clock::time_point t) { return t > wait_start; });
  ASSERT_TRUE(later != file_reads.end()) << "the 429 was read only after every file was taken up";
  EXPECT_GE(*later - wait_start, std::chrono::seconds(1));
  EXPECT_EQ(file_reads.size(), files.size());

  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), files.size()) << out;
  for (size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(lines[k].rfind("{\"file\":\"" + files[k] + "\"", 0), 0u) << lines[k];
  }
  EXPECT_NE(lines[0].find("\"server_verdict\":\"suspicious\""), std::string::npos) << lines[0];
  EXPECT_EQ(stats.suspicious_count, 1);
  EXPECT_EQ(stats.malicious_count, 5);
}

TEST_F(EngineTest, UnwritableResultStopsTheTakeUp) {
  // Standard output is a full device. The first reply is read while slow
  // files are still being taken up; its line cannot be written, and the run
  // ends there instead of reading and sending the rest.
  std::vector<std::string> files;
  for (char c = 'a'; c <= 'h'; ++c) files.push_back(write_pe_stub(std::string(1, c) + ".exe", c));
  ScriptedServer server("[{\"verdict\":\"malicious\",\"confidence\":0.9}]");
  ASSERT_FALSE(server.url().empty());
  SlowIntake slow(std::chrono::milliseconds(150));
  Scanner scanner;
  Options opts;
  opts.server_only = true;
  opts.json = true;
  opts.concurrency = 8;
  opts.server_url = server.url();
  std::fflush(stdout);
  const int saved = dup(1);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  dup2(full, 1);
  close(full);
  ScanStats stats = concurrent_scan(scanner, files, opts);
  std::fflush(stdout);
  std::clearerr(stdout);
  dup2(saved, 1);
  close(saved);
  for (const auto& f : files) std::filesystem::remove(f);

  EXPECT_EQ(stats.write_error, ENOSPC);
  EXPECT_LT(file_reads.size(), files.size());
}

namespace {

// Cascade runs score with the embedded model at threshold 0, so that every
// file is flagged and goes to the server.
Options verdict_options(bool cascade, const std::string& url, int32_t concurrency) {
  Options opts;
  opts.cascade = cascade;
  opts.server_only = !cascade;
  opts.threshold = 0.0;
  opts.json = true;
  opts.concurrency = concurrency;
  opts.server_url = url;
  return opts;
}

// Runs the engine with its standard output on a pipe that takes nothing for
// `stall`: the pipe is made as small as it can be and filled before the run,
// and a reader drains it only after the stall. Returns what the run wrote.
std::string run_behind_stalled_reader(const Scanner& scanner, const std::vector<std::string>& files,
                                      const Options& opts, std::chrono::milliseconds stall,
                                      ScanStats& stats) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  size_t filler = 0;
  const char fill[512] = {};
  for (ssize_t w; (w = write(fds[1], fill, sizeof fill)) > 0;) filler += static_cast<size_t>(w);
  fcntl(fds[1], F_SETFL, 0);
  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(stall);
    char buf[4096];
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) {
      drained.append(buf, static_cast<size_t>(r));
    }
  });
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  stats = concurrent_scan(scanner, files, opts);
  std::fflush(stdout);
  dup2(saved, 1);  // the pipe's last write end closes: the reader ends
  close(saved);
  reader.join();
  close(fds[0]);
  return drained.substr(std::min(filler, drained.size()));
}

}  // namespace

TEST_F(EngineTest, TransferTimeOutsDoNotRunWhileTheMainThreadIsHeld) {
  // The transfers time out after 1 s, and the main thread is held past that:
  // either standard output takes nothing for 2.5 s (the head's reply comes
  // at once and its line blocks, the others come 0.3 s after their requests,
  // while it is blocked), or each file takes 1.3 s to read while the server
  // answers at once.
  Scanner model;
  ASSERT_TRUE(model.load_embedded_model());
  struct Case {
    const char* name;
    bool cascade;
    bool stalled_reader;  // else a slow intake
  };
  const Case cases[] = {{"Server-only, stalled reader", false, true},
                        {"Cascade, stalled reader", true, true},
                        {"Server-only, slow intake", false, false},
                        {"Cascade, slow intake", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    for (char ch = 'a'; ch <= 'c'; ++ch) {
      files.push_back(write_pe_stub(std::string(1, ch) + ".exe", ch));
    }
    const std::string head = std::filesystem::path(files[0]).filename().string();
    const std::string delay = c.stalled_reader ? ",\"delay\":0.3" : "";
    ScriptedServer server("[{\"verdict\":\"benign\",\"confidence\":0.1" + delay + "}]",
                          "{\"" + head + "\":{\"verdict\":\"benign\",\"confidence\":0.1}}");
    ASSERT_FALSE(server.url().empty());
    TransferTimeout timeout(1000);
    const Options opts = verdict_options(c.cascade, server.url(), 3);
    ScanStats stats;
    std::string out;
    if (c.stalled_reader) {
      out = run_behind_stalled_reader(model, files, opts, std::chrono::milliseconds(2500), stats);
    } else {
      SlowIntake slow(std::chrono::milliseconds(1300));
      testing::internal::CaptureStdout();
      stats = concurrent_scan(model, files, opts);
      out = testing::internal::GetCapturedStdout();
    }
    for (const auto& f : files) std::filesystem::remove(f);
    // Every file has the server's verdict: none timed out, which Server-only
    // mode reports as an error and Cascade mode answers with the local
    // (malicious) verdict.
    expect_line_per_file(out, files, "\"server_verdict\":\"benign\"");
    EXPECT_EQ(stats.malicious_count, 0);
  }
}
