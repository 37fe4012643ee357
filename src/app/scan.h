// The per-file scan of Solo mode.
#pragma once

#include <string>

#include "app/model.h"
#include "app/options.h"
#include "app/scan_result.h"

// Intake (size gate, read, PE gate, SHA-256), features, optional dump and the
// local verdict. Prints only the verbose and prediction messages; a dump that
// could not be written is r.dump_error.
ScanResult scan_file(const Scanner& scanner, const std::string& path, const Options& opts);
