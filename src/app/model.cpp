// Loading the local model: a model file named by the user, or the model
// embedded in the executable (inflated, checked, written to a private
// temporary file, loaded, removed). Either text is checked and written back
// in plain form before LightGBM parses it.
#include "app/model.h"

#include <LightGBM/c_api.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "app/fd.h"
#include "app/intake.h"
#include "app/model_asset_info.h"
#include "app/model_text.h"
#include "app/sha256.h"
#include "app/terminal_text.h"
#include "features/features.h"

extern "C" {
extern const uint8_t _binary_model_compressed_bin_start[];
extern const uint8_t _binary_model_compressed_bin_end[];
}

namespace {

// mkstemp completes the name; the run-unique suffix lets concurrent runs load
// side by side.
constexpr const char* TEMP_MODEL_TEMPLATE = "/tmp/pe_scanner_model.tmp.XXXXXX";

// The temporary file's name, for the signal handler below: a run stopped by
// a signal while the file exists removes it before it ends.
char g_temp_model_path[64];
volatile sig_atomic_t g_temp_model_armed = 0;
// The stops a user or the system may send, and the abnormal ends of the load
// itself: an abort (LightGBM's, or the C++ runtime's), a file-size limit met
// while writing, a crash inside LightGBM. Each ends the run with the signal's
// own default action once the file is gone.
constexpr int TEMP_GUARD_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                      SIGABRT, SIGXFSZ, SIGSEGV, SIGBUS};

void remove_temp_model_and_reraise(int sig) {
  if (g_temp_model_armed) ::unlink(g_temp_model_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds the handlers for as long as the temporary file may exist.
class TempModelSignalGuard {
 public:
  TempModelSignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = remove_temp_model_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(TEMP_GUARD_SIGNALS); ++i) {
      ::sigaction(TEMP_GUARD_SIGNALS[i], &sa, &saved_[i]);
    }
  }
  ~TempModelSignalGuard() {
    g_temp_model_armed = 0;
    for (size_t i = 0; i < std::size(TEMP_GUARD_SIGNALS); ++i) {
      ::sigaction(TEMP_GUARD_SIGNALS[i], &saved_[i], nullptr);
    }
  }
  TempModelSignalGuard(const TempModelSignalGuard&) = delete;
  TempModelSignalGuard& operator=(const TempModelSignalGuard&) = delete;

 private:
  struct sigaction saved_[std::size(TEMP_GUARD_SIGNALS)] {};
};

void lightgbm_log(const char* msg) {
  std::fputs(msg, stderr);
}

// Sends LightGBM's own log output to standard error, keeping standard output
// for result lines. Registered once, before the first LightGBM call.
void route_lightgbm_log_to_stderr() {
  static const bool registered = (LGBM_RegisterLogCallback(lightgbm_log), true);
  (void)registered;
}

// The whole text of a model file, read once: only a regular file, and only
// up to MAX_MODEL_TEXT_SIZE, so that a device, a FIFO or a huge (or sparse)
// file is refused at once. On failure `why` says what went wrong.
bool read_model_file(const char* path, std::string& text, std::string& why) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const Fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const int fd = file.get();
  if (!file.ok()) {
    why = std::string("the file cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    why = std::string("the file cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "the model is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > MAX_MODEL_TEXT_SIZE) {
    why = "the model file is larger than " + std::to_string(MAX_MODEL_TEXT_SIZE >> 20) + " MiB";
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    ok = true;
    // A file that shrinks meanwhile is cut; one that grows is read up to the
    // size it had.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("the file cannot be read: ") + std::strerror(errno);
        ok = false;
      }
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  return ok;
}

// The text LightGBM is to parse: the model's checked fields, written back.
// False, with the message printed, when the text is refused.
bool checked_model_text(std::string_view text, std::string& canonical) {
  std::string why;
  if (!check_model_text(text, canonical, why)) {
    std::fprintf(stderr, "Error loading model: %s\n", why.c_str());
    return false;
  }
  return true;
}

// A model is usable only over exactly our feature vector; the text check has
// seen to that, and the loaded booster must agree.
bool check_feature_count(void* handle) {
  int features = 0;
  if (LGBM_BoosterGetNumFeature(handle, &features) != 0 ||
      features != static_cast<int>(FEATURE_COUNT)) {
    std::fprintf(stderr, "Error loading model: the model takes %d features; %zu are required\n",
                 features, FEATURE_COUNT);
    return false;
  }
  return true;
}

// Takes a booster that LightGBM made (rc and handle as its loader gave them)
// if it is one the scan paths can use. LightGBM's normal prediction writes one
// value per class and the scan paths read exactly one, so only one-output
// models are usable.
bool adopt_booster(int rc, void* handle, int iterations, Scanner& scanner) {
  if (rc != 0) {
    std::fprintf(stderr, "Error loading model: %s\n", LGBM_GetLastError());
    return false;
  }
  BoosterPtr owner(handle);  // freed on every refusal below
  int classes = 0;
  if (LGBM_BoosterGetNumClasses(handle, &classes) != 0 || classes != 1) {
    std::fprintf(stderr, "Error loading model: the model has %d classes; one output is required\n",
                 classes);
    return false;
  }
  if (!check_feature_count(handle)) return false;
  scanner.booster = std::move(owner);
  scanner.num_iterations = iterations;
  return true;
}

bool load_model_file(const char* path, Scanner& scanner) {
  std::string canonical;
  {
    std::string text, why;
    if (!read_model_file(path, text, why)) {
      std::fprintf(stderr, "Error loading model: %s\n", why.c_str());
      return false;
    }
    if (!checked_model_text(text, canonical)) return false;
  }  // the file's own text is not held while LightGBM parses
  void* handle = nullptr;
  int iterations = 0;
  const int rc = LGBM_BoosterLoadModelFromString(canonical.c_str(), &iterations, &handle);
  return adopt_booster(rc, handle, iterations, scanner);
}

// The temporary model file of one run: created exclusively with mode 0600
// under a fresh name (never through a planted symlink, never shared with
// another run), and removed when its owner goes, also when an exception
// unwinds past it. While it exists, the signal guard removes it should a
// signal end the run first.
class TempModelFile {
 public:
  TempModelFile() {
    char* path = g_temp_model_path;
    std::snprintf(path, sizeof g_temp_model_path, "%s", TEMP_MODEL_TEMPLATE);
    // Armed only once the name is ours (while mkostemp retries, the buffer
    // may name another run's file), with the signals held back meanwhile:
    // one that arrives as the file is created is then handled after arming.
    sigset_t guarded, previous;
    sigemptyset(&guarded);
    for (int sig : TEMP_GUARD_SIGNALS) sigaddset(&guarded, sig);
    ::pthread_sigmask(SIG_BLOCK, &guarded, &previous);
    fd_ = ::mkostemp(path, O_CLOEXEC);
    if (fd_ >= 0) g_temp_model_armed = 1;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~TempModelFile() {
    if (fd_ >= 0) ::close(fd_);
    if (g_temp_model_armed) ::unlink(g_temp_model_path);
    g_temp_model_armed = 0;
  }
  TempModelFile(const TempModelFile&) = delete;
  TempModelFile& operator=(const TempModelFile&) = delete;

  bool created() const { return g_temp_model_armed != 0; }
  const char* path() const { return g_temp_model_path; }
  // Writes the whole text and closes the file; false when either fails.
  bool write_and_close(const std::string& text) {
    const bool written = write_all(fd_, text.data(), text.size());
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return written && closed;
  }

 private:
  TempModelSignalGuard guard_;  // first in, last out: it outlives the file
  int fd_ = -1;
};

}  // namespace

void BoosterDeleter::operator()(void* booster) const { LGBM_BoosterFree(booster); }

bool Scanner::load_embedded_model() {
  route_lightgbm_log_to_stderr();
  // Two distinct linker symbols: compare addresses, not pointers into one array.
  const uLong src_len =
      static_cast<uLong>(reinterpret_cast<uintptr_t>(_binary_model_compressed_bin_end) -
                         reinterpret_cast<uintptr_t>(_binary_model_compressed_bin_start));
  uLongf dest_len = static_cast<uLongf>(EMBEDDED_MODEL_INFLATED_SIZE);
  // Without room for the text, the run ends as any inflate short of memory.
  std::unique_ptr<Bytef[]> text(new (std::nothrow) Bytef[EMBEDDED_MODEL_INFLATED_SIZE]());
  int zrc = text ? uncompress(text.get(), &dest_len, _binary_model_compressed_bin_start, src_len)
                 : Z_MEM_ERROR;
  // The build recorded the lengths and the digest; anything else is a
  // damaged stream, however zlib judged it.
  if (zrc == Z_OK && (src_len != EMBEDDED_MODEL_COMPRESSED_SIZE ||
                      dest_len != EMBEDDED_MODEL_INFLATED_SIZE ||
                      sha256_compute(text.get(), dest_len) != EMBEDDED_MODEL_SHA256)) {
    zrc = Z_DATA_ERROR;
  }
  if (zrc != Z_OK) {
    std::fprintf(stderr, "Error decompressing embedded model (zlib error: %d)\n", zrc);
    return false;
  }
  std::string canonical;
  if (!checked_model_text(std::string_view(reinterpret_cast<const char*>(text.get()), dest_len),
                          canonical)) {
    return false;
  }
  text.reset();  // the inflated copy is not held while LightGBM parses

  TempModelFile temp;
  if (!temp.created()) {
    std::fprintf(stderr, "Error creating temp model file: %s\n", TEMP_MODEL_TEMPLATE);
    return false;
  }
  if (!temp.write_and_close(canonical)) {
    std::fprintf(stderr, "Error creating temp model file: %s\n", temp.path());
    return false;
  }
  std::string().swap(canonical);

  void* handle = nullptr;
  int iterations = 0;
  const int rc = LGBM_BoosterCreateFromModelfile(temp.path(), &iterations, &handle);
  return adopt_booster(rc, handle, iterations, *this);
}

bool load_model_step(Scanner& scanner, const Options& opts) {
  if (opts.server_only) return true;
  route_lightgbm_log_to_stderr();
  // One thread: the model parse then runs on the main thread, where an
  // allocation failure comes back as an error instead of ending the process,
  // and the run keeps to its own threads.
  LGBM_SetMaxThreads(1);
  const bool from_file = !opts.model_path.empty();
  if (!from_file && opts.verbose) std::printf("Loading embedded model...\n");
  bool loaded = false;
  try {
    loaded = from_file ? load_model_file(opts.model_path.c_str(), scanner)
                       : scanner.load_embedded_model();
  } catch (const std::exception& e) {
    // Our own allocations while reading a model (LightGBM reports its own
    // failures as an error code); the temporary file is gone by now.
    std::fprintf(stderr, "Error loading model: %s\n", e.what());
    loaded = false;
  }
  if (!loaded) {
    if (from_file) {
      std::fprintf(stderr, "Error: Failed to load model from '%s'\n",
                   shown_name(opts.model_path, opts.stderr_is_terminal).c_str());
    } else {
      std::fprintf(stderr, "Error: Failed to load embedded model\n");
    }
    return false;
  }
  if (opts.verbose) {
    if (from_file) {
      std::printf("Model loaded: %s (%d iterations)\n",
                  shown_name(opts.model_path, opts.stdout_is_terminal).c_str(),
                  scanner.num_iterations);
    } else {
      std::printf("Embedded model loaded (%d iterations)\n", scanner.num_iterations);
    }
  }
  return true;
}
