// Cascade and Server-only scanning with concurrent verdict-server requests.
#pragma once

#include <string>
#include <vector>

#include "app/model.h"
#include "app/options.h"
#include "app/scan_result.h"

// Raises the soft limit on open descriptors to the hard one, so that many
// transfers can be in flight; the engine keeps within whatever it then is.
void raise_descriptor_limit();

// The verdict requests go out on a thread of the engine's own, so
// curl_global_init must have been called before (it is not thread-safe).
ScanStats concurrent_scan(const Scanner& scanner, const std::vector<std::string>& files,
                          const Options& opts);
