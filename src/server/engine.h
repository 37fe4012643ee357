// Cascade and Server-only scanning with concurrent verdict-server requests.
#pragma once

#include <string>
#include <vector>

#include "app/model.h"
#include "app/options.h"
#include "app/scan_result.h"

ScanStats concurrent_scan(const Scanner& scanner, const std::vector<std::string>& files,
                          const Options& opts);
