// Loading the local model: a model file named by the user, or the model
// embedded in the executable (inflated, written to a private temporary file,
// loaded, removed).
#include "app/model.h"

#include <LightGBM/c_api.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "app/model_asset_info.h"
#include "app/sha256.h"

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
constexpr int TEMP_GUARD_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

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
// for result lines. Registered once, before the first model is created.
void route_lightgbm_log_to_stderr() {
  static const bool registered = (LGBM_RegisterLogCallback(lightgbm_log), true);
  (void)registered;
}

// LightGBM's normal prediction writes one value per class; the scan paths
// read exactly one, so only one-output models are usable.
bool create_booster(const char* path, Scanner& scanner) {
  route_lightgbm_log_to_stderr();
  void* handle = nullptr;
  int iterations = 0;
  if (LGBM_BoosterCreateFromModelfile(path, &iterations, &handle) != 0) {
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
  scanner.booster = std::move(owner);
  scanner.num_iterations = iterations;
  return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void BoosterDeleter::operator()(void* booster) const { LGBM_BoosterFree(booster); }

bool Scanner::load_embedded_model() {
  // Two distinct linker symbols: compare addresses, not pointers into one array.
  const uLong src_len =
      static_cast<uLong>(reinterpret_cast<uintptr_t>(_binary_model_compressed_bin_end) -
                         reinterpret_cast<uintptr_t>(_binary_model_compressed_bin_start));
  uLongf dest_len = static_cast<uLongf>(EMBEDDED_MODEL_INFLATED_SIZE);
  std::unique_ptr<Bytef[]> text(new Bytef[EMBEDDED_MODEL_INFLATED_SIZE]());
  int zrc = uncompress(text.get(), &dest_len, _binary_model_compressed_bin_start, src_len);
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

  // Created exclusively with mode 0600 under a fresh name: never through a
  // planted symlink, never shared with another run.
  TempModelSignalGuard guard;
  char* path = g_temp_model_path;
  std::snprintf(path, sizeof g_temp_model_path, "%s", TEMP_MODEL_TEMPLATE);
  // Armed only once the name is ours (while mkostemp retries, the buffer may
  // name another run's file), with the signals held back meanwhile: one that
  // arrives as the file is created is then handled after arming, not before.
  sigset_t guarded, previous;
  sigemptyset(&guarded);
  for (int sig : TEMP_GUARD_SIGNALS) sigaddset(&guarded, sig);
  ::pthread_sigmask(SIG_BLOCK, &guarded, &previous);
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd >= 0) g_temp_model_armed = 1;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    std::fprintf(stderr, "Error creating temp model file: %s\n", TEMP_MODEL_TEMPLATE);
    return false;
  }
  const bool written = write_all(fd, text.get(), dest_len);
  const bool closed = ::close(fd) == 0;
  text.reset();  // not held while LightGBM parses the file
  if (!written || !closed) {
    std::fprintf(stderr, "Error creating temp model file: %s\n", path);
    ::unlink(path);
    return false;
  }

  const bool ok = create_booster(path, *this);
  ::unlink(path);
  return ok;
}

bool load_model_step(Scanner& scanner, const Options& opts) {
  if (opts.server_only) return true;
  if (!opts.model_path.empty()) {
    if (!create_booster(opts.model_path.c_str(), scanner)) {
      std::fprintf(stderr, "Error: Failed to load model from '%s'\n", opts.model_path.c_str());
      return false;
    }
    if (opts.verbose) {
      std::printf("Model loaded: %s (%d iterations)\n", opts.model_path.c_str(),
                  scanner.num_iterations);
    }
    return true;
  }
  if (opts.verbose) std::printf("Loading embedded model...\n");
  if (!scanner.load_embedded_model()) {
    std::fprintf(stderr, "Error: Failed to load embedded model\n");
    return false;
  }
  if (opts.verbose) std::printf("Embedded model loaded (%d iterations)\n", scanner.num_iterations);
  return true;
}
