// quorvane: static PE malware scanner. One run: options, model, file list,
// the mode's scan loop, summary, exit code.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/intake.h"
#include "app/model.h"
#include "app/options.h"
#include "app/progress.h"
#include "app/scan.h"
#include "app/scan_result.h"
#include "app/terminal_text.h"
#include "server/engine.h"

namespace {

void print_banner(const Options& opts) {
  const char* mode = opts.server_only ? "Server-only" : opts.cascade ? "Cascade" : "Solo";
  std::fprintf(stderr, "Quorvane v%s - %s mode", QV_VERSION, mode);
  if (!opts.server_only) std::fprintf(stderr, " (threshold: %.6f)", opts.threshold);
  std::fputc('\n', stderr);
  if (opts.cascade || opts.server_only) {
    const std::string url = server_url_without_password(opts.server_url);
    std::fprintf(stderr, "Server: %s (concurrency: %d)\n",
                 shown_name(url, opts.stderr_is_terminal).c_str(), opts.concurrency);
  }
}

void print_summary(const ScanStats& s) {
  const int m = s.malicious_count;
  const int sus = s.suspicious_count;
  if (m > 0 && sus > 0) {
    std::fprintf(stderr,
                 "Scanned %d files (%d PE). \033[1;31m%d MALICIOUS\033[0m, \033[1;33m%d "
                 "SUSPICIOUS\033[0m detected.\n",
                 s.total, s.pe_count, m, sus);
  } else if (m > 0) {
    std::fprintf(stderr, "Scanned %d files (%d PE). \033[1;31m%d MALICIOUS detected.\033[0m\n",
                 s.total, s.pe_count, m);
  } else if (sus > 0) {
    std::fprintf(stderr, "Scanned %d files (%d PE). \033[1;33m%d SUSPICIOUS detected.\033[0m\n",
                 s.total, s.pe_count, sus);
  } else {
    std::fprintf(stderr, "Scanned %d files (%d PE). All clean.\n", s.total, s.pe_count);
  }
}

ScanStats solo_scan(const Scanner& scanner, const std::vector<std::string>& files,
                    const Options& opts) {
  ScanStats stats;
  ProgressSpinner spinner;
  const bool show_spinner = !opts.quiet && !opts.json && files.size() > 1;
  if (show_spinner) spinner.start(static_cast<int32_t>(files.size()));
  for (size_t i = 0; i < files.size(); ++i) {
    if (show_spinner) spinner.update(static_cast<int32_t>(i + 1), base_name(files[i]));
    const ScanResult r = scan_file(scanner, files[i], opts);
    if (!report_result(r, opts, show_spinner ? &spinner : nullptr, stats)) break;
    // Every file's dump goes to the one path, so the next would fail alike.
    if (r.dump_error != 0) {
      stats.dump_error = r.dump_error;
      break;
    }
  }
  if (show_spinner) spinner.stop();
  return stats;
}

// A standard stream the run was started without is held by a read-only
// /dev/null: otherwise the next file, socket or temporary file opened would
// take its number, and result lines would be written into it. Writes to the
// held stream fail, so lost results are still reported.
void hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number: this one, since the ones below are open.
      const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (held >= 0 && held != fd) ::close(held);
    }
  }
}

// Results that could not be written are an error of the run, never success.
int results_not_written(int err) {
  std::fprintf(stderr, "Error: Results could not be written to standard output: %s\n",
               std::strerror(err));
  return 2;
}

// Nor is a feature dump that could not be written.
void dump_not_written(const Options& opts, int err) {
  std::fprintf(stderr, "Error: Features could not be written to '%s': %s\n",
               shown_name(opts.dump_path, opts.stderr_is_terminal).c_str(), std::strerror(err));
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_streams();
  if (argc < 2) {
    print_usage(argc > 0 ? argv[0] : nullptr);
    return 2;
  }

  Options opts;
  switch (parse_options(argc, argv, opts)) {
    case ParseAction::Help:
      print_usage(argv[0]);
      if (const int err = flush_stdout()) return results_not_written(err);
      return 0;
    case ParseAction::Version:
      std::printf("Quorvane C++ Scanner v%s\n", QV_VERSION);
      if (const int err = flush_stdout()) return results_not_written(err);
      return 0;
    case ParseAction::Run:
      break;
  }

  opts.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  opts.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;

  if (opts.targets.empty()) {
    std::fputs("Error: No scan targets specified\n", stderr);
    return 2;
  }
  if (const std::string bad = server_settings_error(opts); !bad.empty()) {
    std::fprintf(stderr, "%s\n", bad.c_str());
    return 2;
  }

  Scanner scanner;
  if (!load_model_step(scanner, opts)) return 2;

  if (!opts.quiet && !opts.json) print_banner(opts);
  if (opts.verbose) std::printf("Threshold: %.6f\n\n", opts.threshold);

  std::vector<std::string> files = expand_targets(opts);

  ScanStats stats;
  if (opts.cascade || opts.server_only) {
    raise_descriptor_limit();
    curl_global_init(CURL_GLOBAL_ALL);
    stats = concurrent_scan(scanner, files, opts);
    curl_global_cleanup();
  } else {
    stats = solo_scan(scanner, files, opts);
  }

  // A run whose results did not all reach standard output, or whose feature
  // dump was not written, is an error, with no summary that would read as
  // success.
  const int err = stats.write_error != 0 ? stats.write_error : flush_stdout();
  if (err != 0 || stats.dump_error != 0) {
    if (stats.dump_error != 0) dump_not_written(opts, stats.dump_error);
    if (err != 0) results_not_written(err);
    return 2;
  }
  if (!opts.quiet && !opts.json && files.size() > 1) print_summary(stats);

  files.clear();
  files.shrink_to_fit();
  scanner.booster.reset();
  return stats.any_malicious ? 1 : 0;
}
