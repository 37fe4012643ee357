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
};
