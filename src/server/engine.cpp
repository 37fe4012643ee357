// Cascade and Server-only scanning: intake, local scoring and result lines on
// the main thread, verdict requests on libcurl's multi interface driven by a
// transfer thread of their own, results in list order.
#include "server/engine.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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
  // Held here only while the main thread builds, reads or holds a request
  // for a retry; in flight they travel with the request (Transfer). A done
  // job waits to be printed with its result alone, since one slow reply may
  // keep every later job waiting.
  std::string request_body;
  std::string response_body;
  int32_t retries = 0;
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

// How long the transfer thread sleeps at most when nothing happens; it is
// woken at once for a new request or the end of the run, and libcurl cuts the
// sleep short for its own timers.
constexpr int POLL_TIMEOUT_MS = 1000;

// A request on its way to the transfer thread. Its body travels with it and
// comes back with the reply, so that a rate-limited job is sent again with
// the same bytes.
struct Request {
  size_t job = 0;
  std::string body;
};

// A request whose transfer has ended, on its way back to the main thread.
struct Reply {
  size_t job = 0;
  bool no_handle = false;  // no easy handle could be made or added
  CURLcode code = CURLE_OK;
  long http_code = 0;  // read when code is CURLE_OK
  std::string body;    // the request body
  std::string reply;
};

// A request in flight, owned by the transfer thread.
struct Transfer {
  size_t job = 0;
  std::string body;
  std::string reply;
  // Declared after the buffers it reads and writes, so that it is closed
  // before they go.
  EasyPtr easy;
};

// The verdict transfers, driven on a thread of their own so that no time-out
// runs while the main thread reads, hashes, scores or writes a result line
// to an output that does not take it: the time-outs measure the server and
// the network alone. Requests are handed over and replies taken back under
// the mutex. Once the thread runs, the multi handle and every easy handle are
// touched by it alone (curl_multi_wakeup is made to be called from another
// thread). The main thread keeps at most `capacity` requests in flight, so
// the queues and the slots, all sized at the start, never grow.
class TransferThread {
 public:
  TransferThread() = default;
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;
  // Joins the thread on every way out of the engine: a result line that
  // could not be written, an allocation failure unwinding.
  ~TransferThread() { stop(); }

  // Makes the multi handle and the header list, then starts the thread.
  // False when any of them cannot be had: no request can be made then.
  bool start(const Options& opts, int32_t capacity) {
    multi_.reset(curl_multi_init());
    SlistPtr list(curl_slist_append(nullptr, "Content-Type: application/json"));
    // A failed append leaves the list as it was (and ours to free).
    if (list && curl_slist_append(list.get(), ("X-API-Key: " + opts.api_key).c_str())) {
      headers_ = std::move(list);
    }
    if (!multi_ || !headers_) return false;
    // Idle connections kept for reuse count against the same descriptors.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(capacity));
    url_ = opts.server_url + SERVER_SCAN_PATH;
    timeout_ms_ = transfer_timeout_ms;
    const size_t cap = static_cast<size_t>(capacity);
    incoming_.reserve(cap);
    replies_.reserve(cap);
    slots_.resize(cap);
    free_slots_.reserve(cap);
    for (size_t k = cap; k > 0; --k) free_slots_.push_back(k - 1);

    // Signals stay with the main thread: the new thread starts with all of
    // them blocked, so that a stop, or the SIGPIPE of a closed output, ends
    // the run there as it would without it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread(&TransferThread::run, this);
    } catch (const std::system_error&) {
      // No thread: reported as no transfers at all.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
  }

  // Hands a request over; its job is in flight until its reply is taken back.
  void submit(Request request) {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back(std::move(request));
    // Under the mutex: the thread cleans the multi handle up only after it
    // has seen the end of the run there.
    curl_multi_wakeup(multi_.get());
  }

  // Moves the replies that have come back to the end of out.
  void take_replies(std::vector<Reply>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Reply& r : replies_) out.push_back(std::move(r));
    replies_.clear();
  }

  // Sleeps until a reply has come back or `until` has passed.
  void wait_for_reply(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    reply_ready_.wait_until(lock, until, [this] { return !replies_.empty(); });
  }

  // Ends the transfers still in flight and joins the thread.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      curl_multi_wakeup(multi_.get());
    }
    thread_.join();
  }

 private:
  void run() {
    std::vector<Request> taken;
    std::vector<Reply> ended;
    taken.reserve(slots_.size());
    ended.reserve(slots_.size());
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        for (Request& r : incoming_) taken.push_back(std::move(r));
        incoming_.clear();
      }
      for (Request& r : taken) add(r, ended);
      taken.clear();
      int running = 0;  // required by libcurl, not needed here
      curl_multi_perform(multi_.get(), &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Copy out before the handle is removed: the message dies with it.
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        ended.push_back(end_transfer(easy, code));
      }
      if (!ended.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Reply& r : ended) replies_.push_back(std::move(r));
        reply_ready_.notify_one();
      }
      ended.clear();
      curl_multi_poll(multi_.get(), nullptr, 0, POLL_TIMEOUT_MS, nullptr);
    }
    // The run is over: transfers still in flight are dropped, their handles
    // out of the multi handle and closed before it goes.
    for (Transfer& t : slots_) t.easy.reset();
    multi_.reset();
  }

  // Starts the transfer of one request in a free slot; a request that gets
  // no handle ends at once.
  void add(Request& request, std::vector<Reply>& ended) {
    // A free slot is always there while the main thread keeps its bound;
    // without one the request ends as one that got no handle.
    EasyPtr easy(free_slots_.empty() ? nullptr : curl_easy_init());
    if (easy) {
      Transfer& t = slots_[free_slots_.back()];
      t.job = request.job;
      t.body = std::move(request.body);
      t.reply.clear();
      configure_transfer(easy.get(), url_, headers_.get(), t.body, &t.reply);
      // libcurl must not change the process's signal handling around its
      // calls from this thread while the main thread writes results.
      curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, static_cast<void*>(&t));
      if (timeout_ms_ > 0) curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeout_ms_);
      if (curl_multi_add_handle(multi_.get(), easy.get()) == CURLM_OK) {
        easy.get_deleter().multi = multi_.get();
        t.easy = std::move(easy);
        free_slots_.pop_back();
        return;
      }
      std::string().swap(t.body);
    }
    Reply r;
    r.job = request.job;
    r.no_handle = true;
    ended.push_back(std::move(r));
  }

  Reply end_transfer(CURL* easy, CURLcode code) {
    char* slot = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
    Transfer& t = *reinterpret_cast<Transfer*>(slot);
    Reply r;
    r.job = t.job;
    r.code = code;
    if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.http_code);
    t.easy.reset();  // out of the multi handle, then closed
    r.body = std::move(t.body);
    r.reply = std::move(t.reply);
    free_slots_.push_back(static_cast<size_t>(&t - slots_.data()));
    return r;
  }

  // Shared with the main thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable reply_ready_;
  std::vector<Request> incoming_;
  std::vector<Reply> replies_;
  bool stopping_ = false;

  // Set before the thread starts, then the thread's alone. Members go in
  // reverse order: the header list outlives the multi handle and the slots'
  // easy handles, which the thread closes anyway before it ends.
  SlistPtr headers_;
  MultiPtr multi_;
  std::vector<Transfer> slots_;
  std::vector<size_t> free_slots_;
  std::string url_;
  long timeout_ms_ = 0;

  std::thread thread_;
};

struct Engine {
  const Scanner& scanner;
  const std::vector<std::string>& files;
  const Options& opts;

  std::vector<ScanJob> jobs;
  bool transfers_possible = false;  // the transfer thread runs
  int32_t next_print = 0;
  int32_t next_submit = 0;
  int32_t in_flight = 0;  // requests handed over and not taken back, and rate-limited ones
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
  std::vector<Reply> replies;  // taken back from the transfer thread, being read
  // Last, so that it is destroyed first: the thread is joined before
  // anything else of the engine goes.
  TransferThread transfers;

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

  // Hands job j's request to the transfer thread. False when no request can
  // be made at all.
  bool submit(size_t j) {
    if (!transfers_possible) return false;
    transfers.submit(Request {j, std::move(jobs[j].request_body)});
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
  // (or could not be), so the take-up phase may go on.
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
      handle_failed(job);
    }
    return true;
  }

  static void handle_failed(ScanJob& job) {
    job.result.is_error = true;
    job.result.error = "Failed to create HTTP handle";
    finish(job);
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
  // The wait blocks neither the transfers in flight nor the main thread, and
  // no new file is taken up until it is over.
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
        handle_failed(jobs[j]);
        --in_flight;
      }
    }
  }

  // Up to 100 ms, less when a rate-limited retry falls due sooner.
  void wait_for_reply() {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(WAIT_TIMEOUT_MS);
    for (const PendingRetry& p : pending_retries) until = std::min(until, p.due);
    transfers.wait_for_reply(until);
  }

  void complete(Reply& reply) {
    const size_t j = reply.job;
    ScanJob& job = jobs[j];
    if (reply.no_handle) {
      handle_failed(job);
      --in_flight;
      return;
    }
    job.request_body = std::move(reply.body);
    job.response_body = std::move(reply.reply);
    if (reply.code != CURLE_OK) {
      map_transport_error(job.result, reply.code);
    } else if (reply.http_code == 429 && job.retries < MAX_RATE_LIMIT_RETRIES) {
      rate_limit_retry(j);
      return;
    } else {
      map_response(job.result, parse_server_response(job.response_body, reply.http_code));
    }
    finish(job);
    --in_flight;
  }

  // Reads the replies that have come back; a reply read here may free a
  // place in flight, or start a rate-limit wait.
  void read_replies() {
    transfers.take_replies(replies);
    for (Reply& r : replies) complete(r);
    replies.clear();
  }

  // Takes up files while there is room in flight and no rate-limit wait
  // holds the take-up back; a file that ends without a request ends the
  // phase. The replies that came in during each file's intake are read and
  // printed after it, so that they free their places in flight, and a 429
  // among them stops the take-up at once. False when a result line could
  // not be written.
  bool take_up_files() {
    const int32_t n = static_cast<int32_t>(files.size());
    while (pending_retries.empty() && next_submit < n && in_flight < concurrency) {
      if (!take_up()) break;
      read_replies();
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
    show_spinner = !opts.quiet && !opts.json && n != 1;
    if (show_spinner) spinner.start(n);
    concurrency = std::min(opts.concurrency < 1 ? 1 : opts.concurrency,
                           transfers_descriptors_allow());
    // Without the thread, or its multi handle or header list, no request can
    // be made; every file that needs one then ends with the handle error
    // instead of waiting forever.
    transfers_possible = transfers.start(opts, std::min(concurrency, n));

    // A result line that cannot be written ends the run: the rest would be
    // lost the same way.
    while (next_print < n) {
      read_replies();
      if (!print_ready()) break;
      send_due_retries();
      if (!take_up_files()) break;
      // Sleep until a reply comes back when nothing else can be done this
      // pass: the concurrency is reached, no file is left to take up, or a
      // rate-limit wait holds the take-up back.
      if (in_flight > 0 &&
          (in_flight >= concurrency || next_submit >= n || !pending_retries.empty())) {
        wait_for_reply();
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
