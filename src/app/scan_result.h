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
  // Why the file's feature dump could not be written (an errno value; 0 when
  // it was, or none was asked for).
  int dump_error = 0;
};

// The counts of a run, for the summary and the exit code.
struct ScanStats {
  int total = 0;
  int pe_count = 0;
  int malicious_count = 0;
  int suspicious_count = 0;
  bool any_malicious = false;
  // Why a result line could not be written (an errno value; 0 when all
  // were): the run stops, and it must not end as if the results were out.
  int write_error = 0;
  // Why the feature dump could not be written (as ScanResult::dump_error):
  // the run stops, and ends as an error.
  int dump_error = 0;

  void add(const ScanResult& r) {
    ++total;
    if (r.is_pe) ++pe_count;
    if (r.is_malicious) {
      ++malicious_count;
      any_malicious = true;
    }
    if (r.is_suspicious) ++suspicious_count;
  }
};

class ProgressSpinner;

// Flushes standard output: 0 when everything written to it so far arrived,
// else why not (an errno value, also left in errno).
int flush_stdout();

// Writes at most one line for r to standard output and flushes after it.
// 0, or why the line could not be written or flushed (an errno value).
int print_result(const ScanResult& r, const Options& opts);

// The one way a result leaves a scan loop, in list order: erases the progress
// line first when `spinner` is shown (null otherwise) and r prints a line,
// prints r and counts it in stats. False, with stats.write_error set, when
// the line could not be written: the loop stops then.
bool report_result(const ScanResult& r, const Options& opts, ProgressSpinner* spinner,
                   ScanStats& stats);
