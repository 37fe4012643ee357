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

#include <algorithm>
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

#include "app/model_asset_info.h"
#include "app/model_check.h"
#include "app/sha256.h"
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

// The first feature index in a "split_feature=" or "leaf_features=" value of
// the model text that the feature vector does not have: NO_BAD_INDEX when
// there is none, NOT_AN_INDEX for a value that is no unsigned number.
// Prediction reads the vector at these indices unchecked, so a crafted model
// could make it read far outside. Every occurrence of the two keys is
// read, wherever it stands and whatever the spacing around "=", and each value
// as an integer: at least as much as LightGBM's own parse takes for one.
constexpr int64_t NO_BAD_INDEX = -1;
constexpr int64_t NOT_AN_INDEX = -2;

int64_t first_bad_feature_index(std::string_view text) {
  for (const std::string_view key : {std::string_view("split_feature"),
                                     std::string_view("leaf_features")}) {
    for (size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + key.size())) {
      size_t i = at + key.size();
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] != '=') continue;
      ++i;
      while (i < text.size() && text[i] != '\n') {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
          ++i;
          continue;
        }
        // One value: a sign or any other non-digit start is refused rather
        // than reasoned about; digits are summed with a ceiling, so no length
        // of them can wrap.
        int64_t v = 0;
        bool digits = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          v = std::min<int64_t>(v * 10 + (text[i] - '0'), INT64_C(1) << 40);
          digits = true;
          ++i;
        }
        if (!digits) return NOT_AN_INDEX;
        if (v >= static_cast<int64_t>(FEATURE_COUNT)) return v;
        // Anything glued to the digits ends the value, as it ends LightGBM's.
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
      }
    }
  }
  return NO_BAD_INDEX;
}

// A model is usable only over exactly our feature vector: it must take 2568
// features (checked on the loaded booster), and no tree may read past them
// (checked on the model text).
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

// The checks of the model text: feature indices inside the vector, and trees
// whose indices stay inside their own arrays.
bool check_model_text(std::string_view text) {
  const int64_t bad = first_bad_feature_index(text);
  if (bad == NOT_AN_INDEX) {
    std::fprintf(stderr, "Error loading model: a tree names a feature that is not an index\n");
  } else if (bad >= 0) {
    std::fprintf(stderr,
                 "Error loading model: a tree reads feature %lld; the features are 0 to %zu\n",
                 static_cast<long long>(bad), FEATURE_COUNT - 1);
  }
  if (bad != NO_BAD_INDEX) return false;
  if (const char* why = tree_structure_fault(text)) {
    std::fprintf(stderr, "Error loading model: %s\n", why);
    return false;
  }
  return true;
}

// The whole text of a model file. LightGBM then parses these very bytes: the
// file is read once, so what was checked is what is loaded. On failure the
// message is printed and false returned.
bool read_model_text(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "Error loading model: Could not open %s\n", path);
    return false;
  }
  char buf[65536];
  size_t n = 0;
  bool ok = true;
  try {
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ok = ok && !std::ferror(f);
  std::fclose(f);
  if (!ok) std::fprintf(stderr, "Error loading model: Could not read %s\n", path);
  return ok;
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
  std::string text;
  if (!read_model_text(path, text) || !check_model_text(text)) return false;
  void* handle = nullptr;
  int iterations = 0;
  const int rc = LGBM_BoosterLoadModelFromString(text.c_str(), &iterations, &handle);
  return adopt_booster(rc, handle, iterations, scanner);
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
  if (!check_model_text(
          std::string_view(reinterpret_cast<const char*>(text.get()), dest_len))) {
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

  void* handle = nullptr;
  int iterations = 0;
  const int rc = LGBM_BoosterCreateFromModelfile(path, &iterations, &handle);
  const bool ok = adopt_booster(rc, handle, iterations, *this);
  ::unlink(path);
  return ok;
}

bool load_model_step(Scanner& scanner, const Options& opts) {
  if (opts.server_only) return true;
  route_lightgbm_log_to_stderr();
  // One thread: the model parse then runs on the main thread, where an
  // allocation failure comes back as an error instead of ending the process,
  // and the run keeps to its own threads.
  LGBM_SetMaxThreads(1);
  if (!opts.model_path.empty()) {
    const bool loaded = load_model_file(opts.model_path.c_str(), scanner);
    if (!loaded) {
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
