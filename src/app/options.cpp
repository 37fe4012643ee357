// Command-line parsing, the help text and the built-in defaults.
#include "app/options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

// Start-up order of the static objects across files: the defaults first, then
// the feature name lists, then the parser-warning list.
// Loopback: the only IPv4 host to which file data may go without the user
// naming a server.
const std::string DEFAULT_SERVER_URL __attribute__((init_priority(1001))) = "http://127.0.0.1:8000";
// A placeholder token; real deployments pass their own with --api-key.
const std::string DEFAULT_API_KEY __attribute__((init_priority(1001))) = "Kt4AizCQCzs_bLRSFSLoxofRmilNEto8TrRiM63xh1A";

namespace {

// True when word equals a, or equals b if b is given; a null b is never compared.
bool is(const char* word, const char* a, const char* b = nullptr) {
  return std::strcmp(word, a) == 0 || (b != nullptr && std::strcmp(word, b) == 0);
}

// Turns the -c value into a concurrency of at least 1: text that strtol cannot read gives 0, so
// "abc" and "-5" both become 1.
int32_t read_concurrency(const char* word) {
  // Low 32 bits as a signed value, as a plain int conversion would give.
  const long v = std::strtol(word, nullptr, 10);
  // Where long is 64 bits, "4294967297" keeps its low 32 bits and becomes 1, and "2147483648"
  // wraps to -2147483648, which the next line turns into 1.
  const auto n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
  return n <= 0 ? 1 : n;
}

// Flags bytes below 0x20 and DEL; bytes of 0x80 and above, as in UTF-8 text, pass.
bool has_control_character(const std::string& s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

}  // namespace

// The checks run in this order, so a value with a control character reports that even if its
// scheme is also wrong; an empty URL fails the scheme check.
std::string server_settings_error(const Options& opts) {
  if (!opts.cascade && !opts.server_only) return {};
  if (has_control_character(opts.server_url)) {
    return "Error: --server must not contain control characters";
  }
  if (has_control_character(opts.api_key)) {
    return "Error: --api-key must not contain control characters";
  }
  if (!starts_with_nocase(opts.server_url, "http://") &&
      !starts_with_nocase(opts.server_url, "https://")) {
    return "Error: --server must be an http:// or https:// URL";
  }
  return {};
}

std::string server_url_without_password(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  // The authority runs to the first '/', '?' or '#'; its user part ends at
  // its last '@' (a password may hold '@' unescaped), and the password begins
  // after the user part's first ':'.
  const size_t start = scheme_end + 3;
  // With no '/', '?' or '#' after the scheme, find_first_of returns npos and the authority runs to
  // the end of the URL.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end - 1);
  // An '@' found only before the authority, or none at all, means there is no user part.
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon >= at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// --server-only and --solo both take the solo default; only the default cascade mode takes the
// lower cascade threshold.
void fix_threshold(Options& opts, bool threshold_given) {
  if (threshold_given) return;
  opts.threshold = (opts.server_only || !opts.cascade) ? SOLO_DEFAULT_THRESHOLD
                                                       : CASCADE_DEFAULT_THRESHOLD;
}

// Words are read in order, so a later flag overrides an earlier one, and a word that follows a
// value-taking option is used as its value: "-m -h" makes "-h" the model path instead of asking
// for help.
ParseAction parse_options(int argc, const char* const* argv, Options& opts) {
  bool threshold_given = false;
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    // When a value-taking option is the last word, parsing stops there but the run still goes
    // ahead with the settings read so far.
    const bool has_value = i + 1 < argc;
    if (is(w, "-h", "--help")) return ParseAction::Help;
    if (is(w, "--version")) return ParseAction::Version;
    if (is(w, "-m", "--model")) {
      if (!has_value) break;
      opts.model_path = argv[++i];
    } else if (is(w, "-t", "--threshold")) {
      if (!has_value) break;
      // Text that strtod cannot read gives 0.0, and it still counts as a given threshold.
      opts.threshold = std::strtod(argv[++i], nullptr);
      threshold_given = true;
    } else if (is(w, "-r", "--recursive")) {
      opts.recursive = true;
    } else if (is(w, "-j", "--json")) {
      opts.json = true;
    } else if (is(w, "-s", "--score")) {
      opts.show_score = true;
    } else if (is(w, "-v", "--verbose")) {
      opts.show_score = true;
      opts.verbose = true;
    } else if (is(w, "-q", "--quiet")) {
      opts.quiet = true;
    } else if (is(w, "--cascade")) {
      opts.cascade = true;
    } else if (is(w, "--solo")) {
      opts.cascade = false;
    } else if (is(w, "--server-only")) {
      opts.cascade = false;
      opts.server_only = true;
    } else if (is(w, "--server")) {
      if (!has_value) break;
      opts.server_url = argv[++i];
    } else if (is(w, "--api-key")) {
      if (!has_value) break;
      opts.api_key = argv[++i];
    } else if (is(w, "-c", "--concurrency")) {
      if (!has_value) break;
      opts.concurrency = read_concurrency(argv[++i]);
    } else if (is(w, "--dump-features")) {
      opts.dump_features = true;
      // The flag is set even when no path follows.
      if (!has_value) break;
      opts.dump_path = argv[++i];
    } else {
      // Unknown words that begin with '-' also become targets.
      opts.targets.emplace_back(w);
    }
  }
  // Runs after the loop, so a mode flag anywhere on the line picks the default threshold.
  fix_threshold(opts, threshold_given);
  return ParseAction::Run;
}

void print_usage(const char* program) {
  // With no program name, the help shows "quorvane" instead.
  if (program == nullptr) program = "quorvane";  // argv may be empty
  std::printf("Quorvane C++ Standalone Scanner v%s\n", QV_VERSION);
  std::fputs("PE Malware Detection - EMBER2024 LightGBM\n\n", stdout);
  std::printf("Usage: %s [OPTIONS] <FILE_OR_DIR...>\n\n", program);
  std::fputs("Modes:\n", stdout);
  std::fputs("  Cascade (default)     Local pre-filter + server confirmation\n", stdout);
  std::printf("  Solo (--solo)         Local-only scan (threshold: %.6f)\n", SOLO_DEFAULT_THRESHOLD);
  std::fputs("  Server (--server-only) Feature extraction only, server inference\n\n", stdout);
  std::fputs("Options:\n", stdout);
  std::fputs("  -m, --model PATH      Model file path (optional, uses embedded model)\n", stdout);
  std::fputs("  -t, --threshold F     Detection threshold (overrides mode default)\n", stdout);
  std::fputs("  -r, --recursive       Scan directory recursively\n", stdout);
  std::fputs("  -j, --json            JSON output\n", stdout);
  std::fputs("  -s, --score           Show prediction score\n", stdout);
  std::fputs("  -v, --verbose         Verbose output\n", stdout);
  std::fputs("  -q, --quiet           Only show detected files\n", stdout);
  std::fputs("  --cascade             Enable cascade mode (local + server)\n", stdout);
  std::fputs("  --server-only         Server-only mode (no local inference)\n", stdout);
  // Shows the built-in default URL, not one given with --server.
  std::printf("  --server URL          Server URL (default: %s)\n", DEFAULT_SERVER_URL.c_str());
  std::fputs("  --api-key KEY         Server API key\n", stdout);
  std::fputs("  -c, --concurrency N   Concurrent server requests (default: 4)\n", stdout);
  std::fputs("  --dump-features PATH  Dump feature vector to binary file\n", stdout);
  std::fputs("  --version             Show version\n", stdout);
  std::fputs("  -h, --help            Show this help\n\n", stdout);
  std::fputs("Exit codes: 0=benign, 1=malware detected, 2=error\n", stdout);
}
