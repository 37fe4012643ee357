// Result lines: text (with colour) or one JSON object per line.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/json.h"
#include "app/progress.h"
#include "app/scan_result.h"
#include "app/terminal_text.h"

namespace {

// Uses fixed notation with six digits after the point, so 0.5 is written as 0.500000 and every
// number has the same form in a line.
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // "%f" would give inf/nan, which no JSON reader accepts.
    out += "null";
    return;
  }
  char buf[512];  // "%f" of the largest double is 316 characters
  std::snprintf(buf, sizeof buf, "%f", v);
  out += buf;
}

// Writes "key":"value" with only the value escaped, so the key must be a plain literal with no
// quote or backslash, as every caller here passes.
void append_string_member(std::string& out, const char* key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":\"";
  append_json_escaped(out, value);
  out += '"';
}

void append_number_member(std::string& out, const char* key, double value) {
  out += '"';
  out += key;
  out += "\":";
  append_number(out, value);
}

// The count fwrite returns is not checked: a short write sets the stream's error indicator, and
// the ferror test in flush_stdout reports it.
int write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  return flush_stdout();
}

}  // namespace

int flush_stdout() {
  // errno is cleared first so that a value left by an earlier, unrelated call is not taken as the
  // cause of this flush failing.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  // A failure that left errno unset, such as an error indicator set by an earlier write, is
  // reported as EIO, so a failure never returns 0.
  if (errno == 0) errno = EIO;
  return errno;
}

int print_result(const ScanResult& r, const Options& opts) {
  // An error line is printed for any file, PE or not; quiet hides error lines entirely.
  if (r.is_error) {
    if (opts.quiet) return 0;
    if (opts.json) {
      std::string line = "{";
      append_string_member(line, "file", r.path);
      line += ',';
      append_string_member(line, "error", r.error);
      line += "}\n";
      return write_line(line);
    }
    std::printf("[ERROR] %s: %s\n", shown_name(r.path, opts.stdout_is_terminal).c_str(),
                shown_name(r.error, opts.stdout_is_terminal).c_str());
    return flush_stdout();
  }
  // A file that is neither PE nor an error prints nothing and counts as written.
  if (!r.is_pe) return 0;

  // Malicious wins when both flags are set; with neither, the verdict is BENIGN.
  const char* verdict = r.is_malicious ? "MALICIOUS" : r.is_suspicious ? "SUSPICIOUS" : "BENIGN";
  if (opts.quiet && !r.is_malicious && !r.is_suspicious) return 0;

  if (opts.json) {
    std::string line = "{";
    append_string_member(line, "file", r.path);
    line += ',';
    append_string_member(line, "sha256", r.sha256);
    line += ',';
    append_number_member(line, "score", r.score);
    line += ',';
    append_number_member(line, "threshold", opts.threshold);
    line += ",\"verdict\":\"";
    line += verdict;
    line += "\",\"is_pe\":true";
    // The cascade object appears only when the server was asked, and its error member only when
    // server_error is non-empty.
    if (r.server_checked) {
      line += ",\"cascade\":{";
      append_string_member(line, "server_verdict", r.server_verdict);
      line += ',';
      append_number_member(line, "server_confidence", r.server_confidence);
      if (!r.server_error.empty()) {
        line += ',';
        append_string_member(line, "error", r.server_error);
      }
      line += '}';
    }
    line += "}\n";
    return write_line(line);
  }

  // On a terminal the texts that come from outside (file names, the
  // server's verdict) are escaped; elsewhere they are written as they are.
  const std::string shown_path = shown_name(r.path, opts.stdout_is_terminal);
  const std::string shown_verdict = shown_name(r.server_verdict, opts.stdout_is_terminal);
  const char* path = shown_path.c_str();
  if (r.is_malicious) {
    if (!opts.show_score) {
      std::printf("\033[1;31m[MALICIOUS]\033[0m %s\n", path);
    } else {
      std::printf("\033[1;31m[MALICIOUS]\033[0m %s (score: %.6f)", path, r.score);
      if (r.server_checked) {
        if (r.server_malicious) {
          std::printf(" [server confirmed: %.4f]", r.server_confidence);
        } else if (!r.server_error.empty()) {
          std::fputs(" [server error, local fallback]", stdout);
        }
      }
      std::fputc('\n', stdout);
    }
  } else if (r.is_suspicious) {
    if (!opts.show_score) {
      std::printf("\033[1;33m[SUSPICIOUS]\033[0m %s\n", path);
    } else {
      std::printf("\033[1;33m[SUSPICIOUS]\033[0m %s (score: %.6f, server: %s)\n", path, r.score,
                  shown_verdict.c_str());
    }
  } else if (!opts.show_score) {
    std::printf("[BENIGN] %s\n", path);
  } else if (r.server_checked && !r.server_malicious && r.server_error.empty()) {
    std::printf("[BENIGN] %s (local: %.6f, server: %s)\n", path, r.score, shown_verdict.c_str());
  } else {
    std::printf("[BENIGN] %s (score: %.6f)\n", path, r.score);
  }
  return flush_stdout();
}

bool report_result(const ScanResult& r, const Options& opts, ProgressSpinner* spinner,
                   ScanStats& stats) {
  // Only files that may print a line erase the progress line; in quiet mode it is erased even when
  // nothing follows.
  if (spinner != nullptr && (r.is_pe || r.is_error)) erase_progress_line(*spinner);
  const int err = print_result(r, opts);
  if (err != 0) stats.write_error = err;
  // The file is counted even when its line failed, so the stats include the file that stopped the
  // loop.
  stats.add(r);
  return err == 0;
}
