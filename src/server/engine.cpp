// Cascade and Server-only scanning: intake and local scoring on the main
// thread, verdict requests on libcurl's multi interface, results in list order.
#include "server/engine.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "app/intake.h"
#include "app/progress.h"
#include "app/scan_result.h"
#include "app/verdict.h"
#include "features/features.h"
#include "server/engine_testing.h"
#include "server/protocol.h"

namespace {

constexpr int RATE_LIMIT_WAIT_SECONDS = 30;
constexpr int MAX_RATE_LIMIT_RETRIES = 3;
constexpr int WAIT_TIMEOUT_MS = 100;

// The rate-limit wait a retry takes; tests replace it through the seam.
int real_rate_limit_wait(int seconds) { return seconds; }

RateLimitWaitFn rate_limit_wait = real_rate_limit_wait;
PassObserverFn pass_observer = nullptr;
long transfer_timeout_ms = 0;  // 0: the protocol's own time-out

// The heap buffer a string holds: none while its text fits in the string
// object itself, as an empty string's does.
size_t heap_bytes(const std::string& s) {
  static const size_t in_object = std::string().capacity();
  return s.capacity() > in_object ? s.capacity() : 0;
}

using Clock = std::chrono::steady_clock;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Closes a request's easy handle, first taking it out of the multi handle it
// was added to, as libcurl requires.
struct EasyCleanup {
  CURLM* multi = nullptr;  // set once the handle has been added
  void operator()(CURL* easy) const {
    if (multi) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct ScanJob {
  ScanResult result;
  bool done = false;
  // Held only while a request is in flight (a rate-limited one keeps its
  // body for the retry): a done job waits to be printed with its result
  // alone, since one slow reply may keep every later job waiting.
  std::string request_body;
  std::string response_body;
  int32_t retries = 0;
  // The request's handle while it is in flight, else null. Declared after the
  // bodies it reads and writes, so that it is closed before they go.
  EasyPtr easy;
};

// What one transfer may hold at once while it starts: its socket, the name
// resolver's pair and its own socket or file, a TLS trust file. Once connected
// it holds one.
constexpr int64_t DESCRIPTORS_PER_TRANSFER = 4;
// Left over for everything else: the file being read, standard streams,
// libraries that open a file of their own now and then.
constexpr int64_t DESCRIPTOR_RESERVE = 16;

// The descriptors this process holds now.
int64_t open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return DESCRIPTOR_RESERVE;  // no /proc: a guess
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own
}

// How many transfers the descriptor limit leaves room for (at least one).
// Beyond it, connections would fail for want of a local descriptor and look
// like an unreachable server.
int32_t transfers_descriptors_allow() {
  rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return INT32_MAX;
  const int64_t room = static_cast<int64_t>(std::min<rlim_t>(rl.rlim_cur, INT32_MAX)) -
                       open_descriptors() - DESCRIPTOR_RESERVE;
  return static_cast<int32_t>(std::clamp<int64_t>(room / DESCRIPTORS_PER_TRANSFER, 1, INT32_MAX));
}

}  // namespace

void raise_descriptor_limit() {
  rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void set_rate_limit_wait(RateLimitWaitFn fn) { rate_limit_wait = fn ? fn : real_rate_limit_wait; }

void set_pass_observer(PassObserverFn fn) { pass_observer = fn; }

void set_transfer_timeout_ms(long ms) { transfer_timeout_ms = ms > 0 ? ms : 0; }

namespace {

struct Engine {
  const Scanner& scanner;
  const std::vector<std::string>& files;
  const Options& opts;

  // Members go in reverse order: the jobs' easy handles leave the multi
  // handle and close first, then the header list is freed, then the multi
  // handle, also when an allocation failure unwinds through the engine.
  MultiPtr multi;
  SlistPtr headers;
  std::vector<ScanJob> jobs;
  std::unordered_map<CURL*, size_t> handle_to_index;  // the handles in flight
  bool transfers_possible = false;  // multi handle and header list both made
  std::string url;
  int32_t next_print = 0;
  int32_t next_submit = 0;
  int32_t in_flight = 0;
  int32_t concurrency = 1;
  bool show_spinner = false;
  ProgressSpinner spinner;
  std::vector<float> features;
  ScanStats stats;
  // Rate-limited jobs and when each may be sent again. They keep their place
  // in flight while they wait.
  struct PendingRetry {
    size_t job;
    Clock::time_point due;
  };
  std::vector<PendingRetry> pending_retries;

  Engine(const Scanner& s, const std::vector<std::string>& f, const Options& o)
      : scanner(s), files(f), opts(o) {}

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The job's result is final: its buffers are given back now, not when it
  // is printed.
  static void finish(ScanJob& job) {
    job.done = true;
    std::string().swap(job.request_body);
    std::string().swap(job.response_body);
  }

  // Adds a request for job j to the multi handle. False when no handle could
  // be created or added; nothing of it is left behind then.
  bool submit(size_t j) {
    if (!transfers_possible) return false;
    ScanJob& job = jobs[j];
    EasyPtr easy(curl_easy_init());
    if (!easy) return false;
    configure_transfer(easy.get(), url, headers.get(), job.request_body, &job.response_body);
    if (transfer_timeout_ms > 0) {
      curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, transfer_timeout_ms);
    }
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return false;
    easy.get_deleter().multi = multi.get();
    handle_to_index.emplace(easy.get(), j);
    job.easy = std::move(easy);
    return true;
  }

  // Reports the finished jobs at the head of the list, in list order. False
  // when a result line could not be written (stats.write_error says why).
  bool print_ready() {
    const int32_t n = static_cast<int32_t>(jobs.size());
    while (next_print < n && jobs[next_print].done) {
      ScanJob& job = jobs[next_print];
      if (!report_result(job.result, opts, show_spinner ? &spinner : nullptr, stats)) return false;
      ++next_print;
    }
    return true;
  }

  // Takes up the file at next_submit. Returns true when a request was made
  // (or could not get a handle), so the take-up phase may go on.
  bool take_up() {
    const size_t j = static_cast<size_t>(next_submit);
    ++next_submit;
    ScanJob& job = jobs[j];
    ScanResult& r = job.result;
    r.path = files[j];
    r.score = 0.0;
    r.is_malicious = false;
    r.is_pe = false;
    r.is_error = false;
    if (show_spinner) spinner.update(static_cast<int32_t>(j + 1), base_name(files[j]));

    // Unlike Solo mode, an empty file is passed over silently.
    std::vector<uint8_t> image = intake_file(files[j], /*empty_is_error=*/false, r);
    if (image.empty()) {
      finish(job);
      return false;
    }
    extract_all_features(image.data(), image.size(), features.data());

    if (!opts.server_only) {
      apply_local_verdict(scanner, features.data(), image.data(), image.size(), opts,
                          /*print_override=*/false, r);
      if (r.is_error || !r.is_malicious) {
        finish(job);
        return false;
      }
    }

    r.server_checked = true;
    job.request_body = build_server_json(r.sha256, base_name(files[j]), image.size(),
                                         features.data(), static_cast<int32_t>(FEATURE_COUNT));
    std::vector<uint8_t>().swap(image);
    if (submit(j)) {
      ++in_flight;
    } else {
      r.is_error = true;
      r.error = "Failed to create HTTP handle";
      finish(job);
    }
    return true;
  }

  void map_transport_error(ScanResult& r, CURLcode code) {
    const char* text = curl_easy_strerror(code);
    if (opts.server_only) {
      r.is_error = true;
      r.error = std::string("HTTP failed: ") + text;
    } else {
      r.server_error = text;
      r.is_malicious = true;
    }
  }

  void map_response(ScanResult& r, const ServerResponse& resp) {
    if (resp.ok) {
      r.server_verdict = resp.verdict;
      r.server_confidence = resp.confidence;
      r.is_suspicious = resp.verdict == "suspicious";
      r.server_malicious = resp.verdict == "malicious";
      r.is_malicious = r.server_malicious;
      if (opts.server_only) r.score = resp.confidence;
    } else if (opts.server_only) {
      r.is_error = true;
      r.error = "Server error: " + resp.error;
    } else {
      r.server_error = resp.error;
      r.is_malicious = true;
    }
  }

  // A 429 reply: the job is sent again with the same body after the wait.
  // The wait does not block the transfers in flight (a blocking sleep let
  // their own time-outs expire while their replies sat unread), and no new
  // file is taken up until it is over.
  void rate_limit_retry(size_t j) {
    ScanJob& job = jobs[j];
    ++job.retries;
    std::string().swap(job.response_body);
    std::fprintf(stderr, "\r\033[2K[Rate limited] Waiting %ds (%d/%d)...\n",
                 RATE_LIMIT_WAIT_SECONDS, job.retries, MAX_RATE_LIMIT_RETRIES);
    const int wait = rate_limit_wait(RATE_LIMIT_WAIT_SECONDS);
    pending_retries.push_back({j, Clock::now() + std::chrono::seconds(wait)});
  }

  void send_due_retries() {
    const Clock::time_point now = Clock::now();
    for (size_t k = 0; k < pending_retries.size();) {
      if (pending_retries[k].due > now) {
        ++k;
        continue;
      }
      const size_t j = pending_retries[k].job;
      pending_retries.erase(pending_retries.begin() + static_cast<std::ptrdiff_t>(k));
      if (!submit(j)) {
        ScanJob& job = jobs[j];
        job.result.is_error = true;
        job.result.error = "Failed to create HTTP handle";
        finish(job);
        --in_flight;
      }
    }
  }

  // Up to 100 ms, less when a rate-limited retry falls due sooner.
  int wait_budget_ms() const {
    int ms = WAIT_TIMEOUT_MS;
    const Clock::time_point now = Clock::now();
    for (const PendingRetry& p : pending_retries) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.due - now).count();
      ms = static_cast<int>(std::clamp<int64_t>(left, 0, ms));
    }
    return ms;
  }

  void wait_for_activity() {
    const int ms = wait_budget_ms();
    if (ms <= 0) return;
    if (!handle_to_index.empty()) {
      curl_multi_wait(multi.get(), nullptr, 0, ms, nullptr);
      return;
    }
    // Only rate-limited jobs are left: libcurl has nothing to wait on.
    sleep_ms(ms);
  }

  void complete(CURL* easy, CURLcode code) {
    auto it = handle_to_index.find(easy);
    if (it == handle_to_index.end()) return;
    const size_t j = it->second;
    ScanJob& job = jobs[j];
    int64_t status = 0;
    if (code == CURLE_OK) {
      long http_code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &http_code);
      status = http_code;
    }
    job.easy.reset();  // out of the multi handle, then closed
    handle_to_index.erase(it);

    if (code != CURLE_OK) {
      map_transport_error(job.result, code);
    } else if (status == 429 && job.retries < MAX_RATE_LIMIT_RETRIES) {
      rate_limit_retry(j);
      return;
    } else {
      map_response(job.result, parse_server_response(job.response_body, status));
    }
    finish(job);
    --in_flight;
  }

  void transfer() {
    int running = 0;  // required by libcurl, not needed here
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Copy out before the handle is removed: the message dies with it.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      complete(easy, code);
    }
  }

  // Takes up files while there is room in flight and no rate-limit wait
  // holds the take-up back; a file that ends without a request ends the
  // phase. The transfers are driven after every file sent: one file's intake
  // can take seconds (a large file, a slow disk, a loaded machine), and a
  // reply that came in meanwhile would otherwise sit unread until the whole
  // phase is over while its transfer's time-out runs. A reply read here may
  // free a place in flight, or start a rate-limit wait that ends the phase.
  // False when a result line could not be written.
  bool take_up_files() {
    const int32_t n = static_cast<int32_t>(files.size());
    while (pending_retries.empty() && next_submit < n && in_flight < concurrency) {
      if (!take_up()) break;
      if (in_flight > 0) transfer();
      if (!print_ready()) return false;
    }
    return true;
  }

  WaitingJobs waiting_jobs() const {
    WaitingJobs w;
    for (int32_t j = next_print; j < next_submit; ++j) {
      const ScanJob& job = jobs[static_cast<size_t>(j)];
      if (!job.done) continue;
      ++w.count;
      w.body_bytes += heap_bytes(job.request_body) + heap_bytes(job.response_body);
    }
    return w;
  }

  ScanStats run() {
    const int32_t n = static_cast<int32_t>(files.size());
    if (n == 0) return stats;
    jobs.resize(static_cast<size_t>(n));
    features.assign(FEATURE_COUNT, 0.0f);
    multi.reset(curl_multi_init());
    SlistPtr list(curl_slist_append(nullptr, "Content-Type: application/json"));
    // A failed append leaves the list as it was (and ours to free).
    if (list && curl_slist_append(list.get(), ("X-API-Key: " + opts.api_key).c_str())) {
      headers = std::move(list);
    }
    // Without either object no request can be made; every file that needs
    // one then ends with the handle error instead of waiting forever.
    transfers_possible = multi != nullptr && headers != nullptr;
    url = opts.server_url + SERVER_SCAN_PATH;
    show_spinner = !opts.quiet && !opts.json && n != 1;
    if (show_spinner) spinner.start(n);
    concurrency = std::min(opts.concurrency < 1 ? 1 : opts.concurrency,
                           transfers_descriptors_allow());
    // Idle connections kept for reuse count against the same descriptors.
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(concurrency));

    // A result line that cannot be written ends the run: the rest would be
    // lost the same way.
    while (next_print < n) {
      if (!print_ready()) break;
      send_due_retries();
      if (!take_up_files()) break;
      if (in_flight > 0) {
        transfer();
        // Wait for socket activity when nothing else can be done this pass:
        // the concurrency is reached, no file is left to take up, or a
        // rate-limit wait holds the take-up back.
        if (in_flight > 0 &&
            (in_flight >= concurrency || next_submit >= n || !pending_retries.empty())) {
          wait_for_activity();
        }
      }
      if (pass_observer) pass_observer(waiting_jobs());
    }

    if (show_spinner) spinner.stop();
    return stats;
  }
};

}  // namespace

ScanStats concurrent_scan(const Scanner& scanner, const std::vector<std::string>& files,
                          const Options& opts) {
  Engine engine(scanner, files, opts);
  return engine.run();
}
