/*
 * Unit tests for the scanner's output layer: JSON string escaping, terminal-safe name rendering,
 * and the print_result and report_result lines for each shape of ScanResult. Helpers build one
 * fixed PE result and an Options set. printed() captures stdout around a single print_result call
 * and also checks that it returns 0, so each expectation compares the whole emitted line. Cases
 * switch between text and JSON, score display, quiet mode, server cascade fields and the terminal
 * flag. The last test points standard output at /dev/full to check that a failed write is returned
 * and recorded.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "app/json.h"
#include "app/options.h"
#include "app/scan_result.h"
#include "app/terminal_text.h"

namespace {

// Escapes into an empty buffer, so each result holds only the escape of its own input.
std::string escaped(const std::string& s) {
  std::string out;
  append_json_escaped(out, s);
  return out;
}

TEST(JsonEscape, QuotesBackslashesAndControls) {
  EXPECT_EQ(escaped("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(escaped("\b\f\n\r\t"), "\\b\\f\\n\\r\\t");
  // The explicit length 4 is needed because a C string would stop at the leading NUL and leave
  // nothing to test.
  EXPECT_EQ(escaped(std::string("\x00\x01\x1b\x1f", 4)), "\\u0000\\u0001\\u001b\\u001f");
}

TEST(JsonEscape, AlwaysUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      // Well-formed UTF-8 passes unchanged, U+FFFD and U+10FFFF included.
      {"plain/\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "plain/\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd \xf4\x8f\xbf\xbf \xc2\xa0", "\xef\xbf\xbd \xf4\x8f\xbf\xbf \xc2\xa0"},
      // DEL and the C1 controls as \u00XX.
      {"\x7f \xc2\x80\xc2\x9b\xc2\x9f", "\\u007f \\u0080\\u009b\\u009f"},
      // Each byte of no character as a lone low surrogate: 0xFF, an
      // overlong form, an encoded surrogate, stray continuation bytes, a
      // code point past U+10FFFF, a character cut by the end or by ASCII.
      {"\xff", "\\udcff"},
      {"\xc0\xaf", "\\udcc0\\udcaf"},
      {"\xed\xa0\x80", "\\udced\\udca0\\udc80"},
      {"\x80\xbf", "\\udc80\\udcbf"},
      {"\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
      {"\xe2\x82" "A\xf0\x9f\x98", "\\udce2\\udc82A\\udcf0\\udc9f\\udc98"},
      {"\x9b" "2J\xc3\xa9\xc3", "\\udc9b2J\xc3\xa9\\udcc3"},
  };
  // Streaming c.in names the failing case in the gtest log.
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// The EXPECT inside records a nonzero return as a failure but still hands back the captured text,
// so the caller's line comparison runs as well.
std::string printed(const ScanResult& r, const Options& o) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_result(r, o), 0);
  return testing::internal::GetCapturedStdout();
}

// Path and digest are fixed, and the digest is 64 'f' characters. Only the score and the local
// malicious flag vary between callers.
ScanResult pe_result(double score, bool malicious) {
  ScanResult r;
  r.path = "dir/a.exe";
  r.sha256 = std::string(64, 'f');
  r.score = score;
  r.is_pe = true;
  r.is_malicious = malicious;
  return r;
}

Options opts(bool json, bool score, bool quiet) {
  Options o;
  // The threshold shows up only in JSON lines, where it is printed as 0.955150.
  o.threshold = 0.95515;
  o.json = json;
  o.show_score = score;
  o.quiet = quiet;
  return o;
}

// Expected tag prefixes, escape bytes included, that text mode writes before the path of malicious
// and suspicious lines.
const char* const RED = "\033[1;31m[MALICIOUS]\033[0m ";
const char* const YELLOW = "\033[1;33m[SUSPICIOUS]\033[0m ";

// Quiet mode hides benign lines but still prints malicious ones. show_score appends the score with
// six decimals, so 0.97 is shown as 0.970000.
TEST(PrintResult, TextLines) {
  ScanResult mal = pe_result(0.97, true);
  ScanResult ben = pe_result(0.25, false);
  EXPECT_EQ(printed(mal, opts(false, false, false)), std::string(RED) + "dir/a.exe\n");
  EXPECT_EQ(printed(mal, opts(false, true, false)),
            std::string(RED) + "dir/a.exe (score: 0.970000)\n");
  EXPECT_EQ(printed(ben, opts(false, false, false)), "[BENIGN] dir/a.exe\n");
  EXPECT_EQ(printed(ben, opts(false, true, false)), "[BENIGN] dir/a.exe (score: 0.250000)\n");
  EXPECT_EQ(printed(ben, opts(false, true, true)), "");
  EXPECT_EQ(printed(mal, opts(false, false, true)), std::string(RED) + "dir/a.exe\n");
}

// With a server check, the text suffix depends on the outcome. A confirmed malicious verdict shows
// its confidence to four decimals, so 0.98765 becomes 0.9877. An error shows the local-fallback
// note. A suspicious verdict is named inside the score parentheses. A benign verdict relabels the
// score as local.
TEST(PrintResult, ServerVariantsInText) {
  const Options o = opts(false, true, false);
  ScanResult confirmed = pe_result(0.7, true);
  confirmed.server_checked = true;
  confirmed.server_malicious = true;
  confirmed.server_verdict = "malicious";
  confirmed.server_confidence = 0.98765;
  EXPECT_EQ(printed(confirmed, o),
            std::string(RED) + "dir/a.exe (score: 0.700000) [server confirmed: 0.9877]\n");

  ScanResult fallback = pe_result(0.7, true);
  fallback.server_checked = true;
  fallback.server_error = "HTTP failed: x";
  EXPECT_EQ(printed(fallback, o),
            std::string(RED) + "dir/a.exe (score: 0.700000) [server error, local fallback]\n");

  ScanResult sus = pe_result(0.7, false);
  sus.is_suspicious = true;
  sus.server_checked = true;
  sus.server_verdict = "suspicious";
  EXPECT_EQ(printed(sus, o), std::string(YELLOW) + "dir/a.exe (score: 0.700000, server: suspicious)\n");
  // Quiet mode keeps suspicious lines, but without show_score there is no score or server note.
  EXPECT_EQ(printed(sus, opts(false, false, true)), std::string(YELLOW) + "dir/a.exe\n");

  ScanResult overruled = pe_result(0.7, false);
  overruled.server_checked = true;
  overruled.server_verdict = "benign";
  EXPECT_EQ(printed(overruled, o), "[BENIGN] dir/a.exe (local: 0.700000, server: benign)\n");
}

// terminal_text writes controls, DEL, backslash and bytes outside valid UTF-8 as backslash
// escapes. As a result, no raw control byte from a name reaches the output, and a newline in a
// name cannot start a second line. Backslash is doubled so that an escape cannot be forged by a
// literal name.
TEST(TerminalText, ControlsAndBrokenUtf8ShowEscaped) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name.exe", "plain name.exe"},
      {"x\x1b]0;OWNED\x07\x1b[2J.exe", "x\\x1b]0;OWNED\\x07\\x1b[2J.exe"},
      {"a.exe\n[BENIGN] forged.exe", "a.exe\\n[BENIGN] forged.exe"},
      {"tab\there\r\x7f", "tab\\there\\r\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"back\\slash", "back\\\\slash"},
      // UTF-8 characters stay; the C1 controls (U+0080..U+009F) and bytes of
      // no character, such as a lone CSI byte, are escaped byte by byte.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b" "2J \x9b" "2J \xc3", "\\xc2\\x9b2J \\x9b2J \\xc3"},
      {"\xe0\x80\xaf \xed\xa0\x80", "\\xe0\\x80\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.in), c.out) << c.in;
}

// Escaping follows stdout_is_terminal. Piped text keeps the raw path, while terminal text escapes
// the path, the server verdict and the error line's name.
TEST(PrintResult, NamesEscapedOnlyOnATerminal) {
  ScanResult r = pe_result(0.25, false);
  r.path = "a.exe\n[BENIGN] \x1b[2Jforged.exe";
  Options o = opts(false, false, false);
  EXPECT_EQ(printed(r, o), "[BENIGN] " + r.path + "\n");
  o.stdout_is_terminal = true;
  EXPECT_EQ(printed(r, o), "[BENIGN] a.exe\\n[BENIGN] \\x1b[2Jforged.exe\n");
  r.server_checked = true;
  r.server_verdict = "ok\x1b]0;t\x07";
  o.show_score = true;
  EXPECT_EQ(printed(r, o),
            "[BENIGN] a.exe\\n[BENIGN] \\x1b[2Jforged.exe (local: 0.250000, server: ok\\x1b]0;t\\x07)\n");
  ScanResult err;
  err.path = "bad\rname";
  err.is_error = true;
  err.error = "Cannot stat file";
  EXPECT_EQ(printed(err, o), "[ERROR] bad\\rname: Cannot stat file\n");
  // JSON lines escape as JSON, terminal or not.
  o.json = true;
  EXPECT_EQ(printed(err, o), "{\"file\":\"bad\\rname\",\"error\":\"Cannot stat file\"}\n");
}

// An error line is hidden in quiet mode. A result that is neither an error nor a PE prints nothing
// in text or JSON.
TEST(PrintResult, ErrorAndNonPe) {
  ScanResult err;
  err.path = "q\"x";
  err.is_error = true;
  err.error = "Cannot read file";
  // stdout is not a terminal here, so the quote in the path is printed as it stands.
  EXPECT_EQ(printed(err, opts(false, false, false)), "[ERROR] q\"x: Cannot read file\n");
  EXPECT_EQ(printed(err, opts(true, true, false)),
            "{\"file\":\"q\\\"x\",\"error\":\"Cannot read file\"}\n");
  EXPECT_EQ(printed(err, opts(false, false, true)), "");
  ScanResult non_pe;
  non_pe.path = "x";
  EXPECT_EQ(printed(non_pe, opts(false, true, false)), "");
  EXPECT_EQ(printed(non_pe, opts(true, false, false)), "");
}

// JSON lines have a fixed key order, with score and threshold at six decimals. show_score has no
// effect, and quiet mode hides benign lines.
TEST(PrintResult, JsonLines) {
  const std::string sha(64, 'f');
  ScanResult ben = pe_result(0.25, false);
  ben.path = "a\\b\n.exe";
  const std::string want = "{\"file\":\"a\\\\b\\n.exe\",\"sha256\":\"" + sha +
                           "\",\"score\":0.250000,\"threshold\":0.955150,\"verdict\":\"BENIGN\","
                           "\"is_pe\":true}\n";
  EXPECT_EQ(printed(ben, opts(true, false, false)), want);
  EXPECT_EQ(printed(ben, opts(true, true, false)), want);  // -s changes nothing
  EXPECT_EQ(printed(ben, opts(true, false, true)), "");

  // A failed server check adds a cascade object holding the verdict and confidence as they were
  // left (empty and 0). It also holds the error text escaped for JSON. The -1.0 score is printed
  // unchanged.
  ScanResult fallback = pe_result(-1.0, true);
  fallback.server_checked = true;
  fallback.server_error = "Server error: \"bad\"";
  EXPECT_EQ(printed(fallback, opts(true, false, false)),
            "{\"file\":\"dir/a.exe\",\"sha256\":\"" + sha +
                "\",\"score\":-1.000000,\"threshold\":0.955150,\"verdict\":\"MALICIOUS\","
                "\"is_pe\":true,\"cascade\":{\"server_verdict\":\"\",\"server_confidence\":0.000000,"
                "\"error\":\"Server error: \\\"bad\\\"\"}}\n");
}

// NaN and infinity have no JSON literal, so JSON lines write null for them. Text lines pass the
// value to printf, which shows inf.
TEST(PrintResult, NonFiniteNumbersStayValidJson) {
  ScanResult r = pe_result(0.5, false);
  r.server_checked = true;
  r.server_verdict = "benign";
  r.server_confidence = std::numeric_limits<double>::quiet_NaN();
  Options o = opts(true, false, false);
  o.threshold = std::numeric_limits<double>::infinity();
  EXPECT_EQ(printed(r, o), "{\"file\":\"dir/a.exe\",\"sha256\":\"" + std::string(64, 'f') +
                               "\",\"score\":0.500000,\"threshold\":null,\"verdict\":\"BENIGN\","
                               "\"is_pe\":true,\"cascade\":{\"server_verdict\":\"benign\","
                               "\"server_confidence\":null}}\n");
  // The text line keeps printf's own rendering.
  r.server_confidence = std::numeric_limits<double>::infinity();
  r.is_malicious = true;
  r.server_malicious = true;
  EXPECT_EQ(printed(r, opts(false, true, false)),
            std::string(RED) + "dir/a.exe (score: 0.500000) [server confirmed: inf]\n");
}

TEST(ReportResult, KeepsWhyALineWasLost) {
  // Standard output on a full device: the line's own error is kept, in text
  // and in JSON, and the result still counts.
  for (const bool json : {false, true}) {
    // Flush first so that text buffered earlier goes to the real stdout and is not counted against
    // this case.
    std::fflush(stdout);
    // Keep a duplicate of the real stdout descriptor so it can be restored after the case.
    const int saved = ::dup(STDOUT_FILENO);
    // Writes to /dev/full fail with ENOSPC, so the line's first flush reports that error.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    ::close(full);
    ScanStats stats;
    const bool reported = report_result(pe_result(0.25, false), opts(json, false, false), nullptr,
                                        stats);
    // A direct print_result call shows that the error also comes back per call, not only through
    // stats.
    const int direct = print_result(pe_result(0.25, false), opts(json, false, false));
    std::fflush(stdout);
    // Clear the stream's error indicator left by the failed writes before restoring, so it does
    // not carry over into later tests.
    std::clearerr(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The lost line makes report_result return false. The line is still counted in total, and
    // ENOSPC is kept in write_error.
    EXPECT_FALSE(reported) << json;
    EXPECT_EQ(stats.write_error, ENOSPC) << json;
    EXPECT_EQ(stats.total, 1) << json;
    EXPECT_EQ(direct, ENOSPC) << json;
  }
}

}  // namespace
