// The outcome of one file and its printed form.
#pragma once

#include <string>

#include "app/options.h"

struct ScanResult {
  std::string path;
  std::string sha256;
  double score = 0.0;
  bool is_malicious = false;
  bool is_suspicious = false;
  bool is_pe = false;
  bool is_error = false;
  std::string error;
  bool server_checked = false;
  bool server_malicious = false;
  std::string server_verdict;
  double server_confidence = 0.0;
  std::string server_error;
};

// Writes at most one line for r to standard output and flushes after it.
void print_result(const ScanResult& r, const Options& opts);

// Appends s to out with JSON string escaping (quote, backslash, controls).
void append_json_escaped(std::string& out, const std::string& s);
