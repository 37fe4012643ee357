// Command-line settings of one run and the built-in defaults.
#pragma once

#include <string>
#include <vector>

extern const std::string DEFAULT_SERVER_URL;
extern const std::string DEFAULT_API_KEY;

constexpr const char* QV_VERSION = "4.1.1";
constexpr double CASCADE_DEFAULT_THRESHOLD = 0.654714;
constexpr double SOLO_DEFAULT_THRESHOLD = 0.95515;

struct Options {
  std::string model_path;
  double threshold = 0.0;
  bool recursive = false;
  bool json = false;
  bool show_score = false;
  bool verbose = false;
  bool quiet = false;
  bool dump_features = false;
  std::string dump_path;
  bool cascade = true;
  bool server_only = false;
  std::string server_url = DEFAULT_SERVER_URL;
  std::string api_key = DEFAULT_API_KEY;
  int concurrency = 4;
  std::vector<std::string> targets;
  // Not from the command line: whether standard output and standard error
  // are terminals, found once at start-up. Names written to a terminal are
  // escaped.
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
};

// What the command line asks for once it has been read.
enum class ParseAction { Run, Help, Version };

// Reads the words after the program name (argv[1..argc)) into opts. Stops at
// the first help or version word and reports it; otherwise fixes the threshold
// to the mode default unless one was given. Never fails: unknown words are
// targets.
ParseAction parse_options(int argc, const char* const* argv, Options& opts);

// The mode's default threshold, applied unless "-t" supplied one.
void fix_threshold(Options& opts, bool threshold_given);

void print_usage(const char* program);

// In the modes that talk to the verdict server: the reason the server URL or
// API key cannot be used (a control character, which would let a value add
// request headers; a scheme other than http or https), as the one-line error
// to print; empty when both are fine. Solo mode never uses them.
std::string server_settings_error(const Options& opts);

// The server URL as the run shows it: a password in the URL's user part
// ("user:password@host") is replaced by "***", so that it stays out of logs;
// the requests still carry it as given.
std::string server_url_without_password(const std::string& url);

// Expands files and directories into the ordered file list, warning on stderr
// about targets that are neither and about what the walk cannot open, read or
// stat. Never throws for file-system errors.
std::vector<std::string> expand_targets(const Options& opts);
