// Cascade and Server-only scanning with concurrent verdict-server requests.
#pragma once

#include <string>
#include <vector>

#include "app/model.h"
#include "app/options.h"

struct ScanStats {
  int total = 0;
  int pe_count = 0;
  int malicious_count = 0;
  int suspicious_count = 0;
  bool any_malicious = false;
};

ScanStats concurrent_scan(const Scanner& scanner, const std::vector<std::string>& files,
                          const Options& opts);
