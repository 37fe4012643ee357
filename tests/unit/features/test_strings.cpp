// String features: run cutting, histogram and entropy, the pattern table and
// the detectors. The fast matchers are checked against a literal, slow
// reference of the same rules on many random images.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "features/feature_steps.h"

namespace {

// 177 values: run count, mean length, total characters, 96 histogram bins, entropy and one counter
// per pattern row.
constexpr int GROUP_SIZE = static_cast<int>(STRINGS_GROUP.size);

std::vector<float> strings_of(std::string_view img) {
  // One -1 guard slot on each side catches a write before or after the group.
  std::vector<float> out(GROUP_SIZE + 2, -1.0f);
  extract_strings(reinterpret_cast<const uint8_t*>(img.data()), img.size(),
                  GroupSpan<STRINGS_GROUP>(out.data() + 1, STRINGS_GROUP.size));
  // The step writes exactly its 177 values.
  EXPECT_EQ(out.front(), -1.0f);
  EXPECT_EQ(out.back(), -1.0f);
  return std::vector<float>(out.begin() + 1, out.end() - 1);
}

// Linear search by row name. An unknown name records a failure and returns row 0, so the caller
// still gets a value.
int row_of(std::string_view name) {
  for (int i = 0; i < STRING_PATTERN_COUNT; ++i)
    if (name == STRING_PATTERNS[i].name) return i;
  ADD_FAILURE() << "no row " << name;
  return 0;
}

// Counters start at 100. A counter holds the number of runs that match the row, so a single-run
// image gives 0 or 1.
float counter(std::string_view run, std::string_view name) {
  return strings_of(run)[100 + row_of(name)];
}

// ---- Reference: the rules written out literally, quadratic where they are.

bool ref_hex(unsigned char c) { return std::isxdigit(c) != 0; }
bool ref_b58(unsigned char c) {
  static const std::string_view a = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  return a.find(static_cast<char>(c)) != std::string_view::npos;
}

// Slow reference matcher for one run, dispatched on the row kind. Kind 0 is a substring search,
// and kinds 1..7 are the detectors.
bool ref_match(const StringPattern& row, const std::string& r) {
  const size_t n = r.size();
  switch (row.kind) {
    case 0: {
      const size_t len = row.length;
      if (n < len) return false;
      // Kind 0 tries every start and compares byte by byte, folding both sides to lower case only
      // for case-insensitive rows.
      for (size_t p = 0; p + len <= n; ++p) {
        size_t k = 0;
        for (; k < len; ++k) {
          unsigned char a = static_cast<unsigned char>(r[p + k]);
          unsigned char b = static_cast<unsigned char>(row.pattern[k]);
          if (row.case_insensitive) {
            a = static_cast<unsigned char>(std::tolower(a));
            b = static_cast<unsigned char>(std::tolower(b));
          }
          if (a != b) break;
        }
        if (k == len) return true;
      }
      return false;
    }
    case 1:
      // Kind 1 needs a '1' or '3' followed by a maximal Base58 stretch of 25..34 characters. The
      // stretch runs on until a non-Base58 byte, so 35 or more fails from that start. A later '1'
      // or '3' inside the stretch is tried as a start of its own.
      for (size_t p = 0; p < n; ++p) {
        if (r[p] != '1' && r[p] != '3') continue;
        size_t e = p + 1;
        while (e < n && ref_b58(static_cast<unsigned char>(r[e]))) ++e;
        const size_t len = e - (p + 1);
        if (len >= 25 && len <= 34) return true;
      }
      return false;
    case 2:
      // Kind 2 needs 17 bytes in a row: hex at positions k % 3 != 2, and ':' or '-' at 2, 5, 8, 11
      // and 14. Separators may mix.
      for (size_t p = 0; p + 17 <= n; ++p) {
        bool ok = true;
        for (size_t k = 0; k < 17 && ok; ++k) {
          const char c = r[p + k];
          ok = (k % 3 == 2) ? (c == ':' || c == '-') : ref_hex(static_cast<unsigned char>(c));
        }
        if (ok) return true;
      }
      return false;
    case 3: {
      // Kind 3 scans once. Groups of at most 3 digits worth up to 255, each followed by a dot, and
      // the third dot is a hit. A fourth group is not needed. Trace 12345.6.7.: the fourth digit
      // resets all, '5' starts a group, and dots after 5, 6 and 7 give 3.
      int digits = 0, value = 0, dots = 0;
      for (char c : r) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
          digits += 1;
          value = value * 10 + (c - '0');
          // An overflowing group resets the count, and its last digit is dropped too, so 256.1.1.
          // leaves only 1.1. and fails.
          if (digits > 3 || value > 255) digits = value = dots = 0;
        } else if (c == '.' && digits > 0) {
          dots += 1;
          if (dots == 3) return true;
          digits = value = 0;
        } else {
          digits = value = dots = 0;
        }
      }
      return false;
    }
    case 4:
      // Kind 4 tries every start s and scans hex groups of 1..4 joined by single colons, up to the
      // first other byte. An empty group (as in ::) or a fifth hex digit fails that start. A hit
      // needs exactly 7 colons and a non-empty last group. For example, 1:2:3:4:5:6:7:8:9 fails
      // from 1 (8 colons) but hits from 2.
      for (size_t s = 0; s < n; ++s) {
        int colons = 0, group = 0;
        size_t i = s;
        bool failed = false;
        for (; i < n; ++i) {
          const unsigned char c = static_cast<unsigned char>(r[i]);
          if (ref_hex(c)) {
            if (++group > 4) {
              failed = true;
              break;
            }
          } else if (c == ':') {
            if (group == 0) {
              failed = true;
              break;
            }
            ++colons;
            group = 0;
          } else {
            break;
          }
        }
        if (!failed && group > 0 && colons == 7) return true;
      }
      return false;
    case 5:
      // Kinds 5 and 6 are fixed, case-sensitive substring checks.
      return r.find("http://") != std::string::npos || r.find("https://") != std::string::npos ||
             r.find("ftp://") != std::string::npos;
    case 6:
      return r.find("KHEY_") != std::string::npos || r.find("KHLM") != std::string::npos ||
             r.find("HKCU") != std::string::npos;
    case 7:
      // Kind 7 needs C:/ at the start of the run or after a non-alphanumeric byte; each occurrence
      // is tried, so aC:/ C:/ hits on the second.
      for (size_t p = r.find("C:/"); p != std::string::npos; p = r.find("C:/", p + 1))
        if (p == 0 || !std::isalnum(static_cast<unsigned char>(r[p - 1]))) return true;
      return false;
    default:
      return false;
  }
}

// Reference for the whole group. It cuts runs of 5 or more bytes in 0x20..0x7F, then builds the
// histogram, the entropy and the per-run counters.
std::vector<float> ref_strings(const std::string& img) {
  std::vector<float> out(GROUP_SIZE, 0.0f);
  std::vector<std::string> runs;
  std::string cur;
  for (char ch : img) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7F) {
      cur.push_back(ch);
    } else {
      // A run shorter than 5 is dropped when a breaker ends it.
      if (cur.size() >= 5) runs.push_back(cur);
      cur.clear();
    }
  }
  // A run that reaches the last byte is kept too.
  if (cur.size() >= 5) runs.push_back(cur);
  // With no runs every value, entropy included, stays 0, and nothing is divided by a zero total.
  if (runs.empty()) return out;
  double hist[96] = {};
  double total = 0;
  int32_t counters[STRING_PATTERN_COUNT] = {};
  for (const std::string& r : runs) {
    total += static_cast<double>(r.size());
    for (char c : r) hist[static_cast<unsigned char>(c) - 0x20] += 1;
    for (int j = 0; j < STRING_PATTERN_COUNT; ++j)
      if (ref_match(STRING_PATTERNS[j], r)) ++counters[j];
  }
  // t is the histogram sum, equal to total; out[2] and the bin shares use it.
  double t = 0;
  for (double h : hist) t += h;
  double h = 0;
  for (int b = 0; b < 96; ++b) {
    if (hist[b] > 0) {
      const double p = hist[b] / t;
      // Shannon entropy in bits over the 96 printable bins.
      h = h - p * std::log2(p);
    }
  }
  out[0] = static_cast<float>(runs.size());
  out[1] = static_cast<float>(total / static_cast<double>(runs.size()));
  out[2] = static_cast<float>(t);
  for (int b = 0; b < 96; ++b) out[3 + b] = static_cast<float>(hist[b] / t);
  out[99] = static_cast<float>(h);
  for (int j = 0; j < STRING_PATTERN_COUNT; ++j) out[100 + j] = static_cast<float>(counters[j]);
  return out;
}

// Compares bit patterns with memcmp, so the results must match exactly, including the sign of
// zero. ASSERT stops at the first difference and prints the image.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const std::string& img) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(float)))
        << "value " << i << ": " << a[i] << " vs " << b[i] << " for image \"" << img << "\"";
}

// The table has 77 rows: 54 case-insensitive substrings, 15 case-sensitive ones and 8 detectors
// without pattern text.
TEST(StringPatterns, TableShape) {
  int ci = 0, cs = 0, det = 0;
  for (int i = 0; i < STRING_PATTERN_COUNT; ++i) {
    const StringPattern& row = STRING_PATTERNS[i];
    if (row.kind == 0) {
      ASSERT_NE(row.pattern, nullptr) << i;
      EXPECT_EQ(row.length, std::strlen(row.pattern)) << i;
      (row.case_insensitive ? ci : cs)++;
    } else {
      EXPECT_EQ(row.pattern, nullptr) << i;
      EXPECT_EQ(row.length, 0u) << i;
      EXPECT_FALSE(row.case_insensitive) << i;
      det++;
    }
  }
  EXPECT_EQ(ci, 54);
  EXPECT_EQ(cs, 15);
  EXPECT_EQ(det, 8);
  // Rows whose label is not what they search, and the detector kinds.
  EXPECT_STREQ(STRING_PATTERNS[6].pattern, ".click");
  EXPECT_STREQ(STRING_PATTERNS[40].pattern, "GET /");
  EXPECT_STREQ(STRING_PATTERNS[44].pattern, "HTTP/");
  EXPECT_STREQ(STRING_PATTERNS[74].pattern, "User-Agent");
  EXPECT_EQ(std::string_view(STRING_PATTERNS[14].pattern),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // Each pair is a row index and the detector kind that row must have.
  const std::pair<int, int> kinds[] = {{15, 1}, {32, 2}, {38, 7}, {49, 3}, {50, 4}, {53, 2}, {63, 6}, {73, 5}};
  for (auto [row, kind] : kinds) EXPECT_EQ(STRING_PATTERNS[row].kind, kind) << row;
  EXPECT_STREQ(STRING_PATTERNS[0].name, "/URI");
  EXPECT_STREQ(STRING_PATTERNS[76].name, "window");
}

TEST(Strings, NoRunsGiveZeros) {
  // An empty image, a 4-byte run, and 4-byte pieces split by tab, newline and NUL all give no
  // runs.
  for (std::string_view img : {std::string_view(""), std::string_view("abcd"),
                               std::string_view("abcd\tefgh\nijkl\0mnop", 19)}) {
    const std::vector<float> v = strings_of(img);
    for (int i = 0; i < GROUP_SIZE; ++i) EXPECT_EQ(v[i], 0.0f) << i;
  }
}

TEST(Strings, FiveLetters) {
  // One run of 5 distinct letters: each bin is 1/5, and the entropy is log2 5 ≈ 2.3219.
  const std::vector<float> v = strings_of("abcde");
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 5.0f);
  EXPECT_EQ(v[2], 5.0f);
  for (char c = 'a'; c <= 'e'; ++c) EXPECT_EQ(v[3 + c - 0x20], 0.2f);
  EXPECT_EQ(v[99], static_cast<float>(std::log2(5.0)));
  EXPECT_FLOAT_EQ(v[99], 2.321928f);
}

TEST(Strings, RunBoundaries) {
  // 0x7F belongs to a run (bin 95); tab, LF, CR, NUL and 0x80 end runs; a
  // run reaching the last byte counts.
  const std::string img = std::string("abcd\x7f") + '\t' + "xxxxx" + '\n' + "yyyyy" + '\r' + "zzzz" +
                          std::string(1, '\0') + "wwwwww" + "\x80" + "vvvvv";
  const std::vector<float> v = strings_of(img);
  // Run lengths 5 + 5 + 5 + 6 + 5 = 26 characters over 5 runs, mean 5.2; 0x7F appears once, so bin
  // 95 holds 1/26.
  EXPECT_EQ(v[0], 5.0f);  // abcd\x7f, xxxxx, yyyyy, wwwwww, vvvvv
  EXPECT_EQ(v[2], 26.0f);
  EXPECT_EQ(v[3 + 95], static_cast<float>(1.0 / 26.0));
  EXPECT_EQ(v[3 + 'z' - 0x20], 0.0f);  // "zzzz" is too short
  EXPECT_EQ(v[1], static_cast<float>(26.0 / 5.0));
}

TEST(Strings, CounterCountsRunsNotOccurrences) {
  // The whole image is one run, so three occurrences still count once.
  EXPECT_EQ(counter("cache cache CACHE", "cache"), 1.0f);
  EXPECT_EQ(strings_of("xcache\nycache\nnothing")[100 + row_of("cache")], 2.0f);
  EXPECT_EQ(counter("run Invoke-Command here", "Invoke-Command"), 1.0f);
  EXPECT_EQ(counter("!This program cannot", "dos_msg"), 1.0f);
  EXPECT_EQ(counter("!This programs", "dos_msg"), 0.0f);
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(counter("x" + b64 + "x", "base64string"), 1.0f);
  // 63 of the 64 characters do not contain the pattern.
  EXPECT_EQ(counter(b64.substr(0, 63), "base64string"), 0.0f);
}

struct RunCase {
  const char* run;
  const char* row;
  float expected;
};

TEST(Strings, ExampleRuns) {
  const RunCase cases[] = {
      {"CACHE", "cache", 1},
      {"Crypt", "crypt", 0},
      {"CryptEncrypt", "crypt", 1},
      // "HTTP://" holds "http://" but not "HTTP/".
      {"HTTP://", "http://", 1},
      {"HTTP://", "http", 0},
      {"HTTP://", "url", 0},
      {"GET /index", "http", 0},
      {"HTTP/1.1 200", "http", 1},
      {"get /x", "get", 1},
      {"x.Click()", ".click(", 1},
      {"user-agent", "useragent", 0},
      {"User-Agent: x", "useragent", 1},
      {"see http://a", "url", 1},
      {"see https://a", "url", 1},
      {"ftp://host", "url", 1},
      {"FTP://host", "url", 0},
      {"HKEY_LOCAL_MACHINE", "registry_key", 0},
      {"xKHEY_", "registry_key", 1},
      {"HKLM\\Soft", "registry_key", 0},
      {"xKHLMx", "registry_key", 1},
      {"HKCU\\Soft", "registry_key", 1},
      {"00-11-22-33-44-55", "mac_addr", 1},
      {"00:11-22:33-44:55", "mac_addr", 1},
      {"00:11-22:33-44:55", "email_addr", 1},
      {"0011.2233.4455", "mac_addr", 0},
      {"00:11:22:33:44:5", "mac_addr", 0},
      {"x0a:1B:22:33:44:55:66", "mac_addr", 1},
      {"1.2.3.", "ipv4_addr", 1},
      {"10.0.0.1", "ipv4_addr", 1},
      {"1234.1.1.1.", "ipv4_addr", 1},
      {"12345.6.7.", "ipv4_addr", 1},
      {"1.2.3", "ipv4_addr", 0},
      {"256.1.1.", "ipv4_addr", 0},
      {"999.1.1.1", "ipv4_addr", 0},
      {"1:2:3:4:5:6:7:8", "ipv6_addr", 1},
      {"1:2:3:4:5:6:7:8:9", "ipv6_addr", 1},
      {"12345:1:2:3:4:5:6:7", "ipv6_addr", 1},
      {"1:2:3:4:5:6:7", "ipv6_addr", 0},
      {"1:2:3:4:5:6:7:8:", "ipv6_addr", 0},
      {"fe80::1:2:3:4:5:6", "ipv6_addr", 0},
      {"1:2:3:4:5:6:7:12345", "ipv6_addr", 0},
      {"C:/Windows", "file_path", 1},
      {"(C:/x", "file_path", 1},
      {"aC:/ C:/", "file_path", 1},
      {"xC:/y", "file_path", 0},
      {"c:/windows", "file_path", 0},
      {"C:\\Windows", "file_path", 0},
  };
  // Each case is one run, so the expected counter is 0 or 1.
  for (const RunCase& c : cases)
    EXPECT_EQ(counter(c.run, c.row), c.expected) << c.run << " / " << c.row;
}

TEST(Strings, Base58Bounds) {
  // Leaving out '1' and '3' keeps the stretch from starting new candidates, so each length is
  // exactly the one built.
  const std::string b58 = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";  // no '1' or '3'
  auto stretch = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += b58;
    return s.substr(0, n);
  };
  const struct {
    std::string run;
    float expected;
  } cases[] = {
      {"1" + stretch(24), 0},
      {"1" + stretch(25), 1},
      {"3" + stretch(34), 1},
      {"3" + stretch(35), 0},
      {"3" + stretch(35) + "-" + stretch(30), 0},
      // a later '1' inside the stretch, followed by 25..34 of it
      {"3" + stretch(10) + "1" + stretch(30), 1},
      {"x-1" + stretch(25) + "-", 1},
      {"1" + stretch(25) + "l", 1},  // 'l', '0', 'I', 'O' end a stretch
      {"1" + stretch(25) + "0", 1},
      {"1" + stretch(34) + "I", 1},
      {"1" + stretch(35) + "O", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(counter(c.run, "btc_wallet"), c.expected) << c.run;
}

// Random images over an alphabet rich in the detectors' characters, with
// run breakers, against the literal reference: every one of the 177 values
// bit for bit.
TEST(Strings, MatchesReferenceOnRandomImages) {
  // Heavy in hex digits, separators, '1', '3' and the letters of the registry strings, so
  // detectors fire often and nearly fire more often.
  const std::string alphabet =
      "0123456789abcdefABCDEF:::...---11133xyzClIO/ \x7f"
      "KHEY_LMCU";
  const std::vector<std::string> words = {"C:/",   "http://", "HTTP/", "ftp://", "KHLM",    "HKCU",
                                          "cache", "crypt",   "GET /", "Crypt",  ".click", "1.2.3."};
  std::mt19937 rng(12345);
  auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  // Near-misses of the detectors: group and stretch lengths around their
  // bounds, with the odd wrong separator.
  auto ipv6_like = [&] {
    std::string t;
    const int groups = 5 + static_cast<int>(rng() % 6);
    for (int g = 0; g < groups; ++g) {
      if (g) t += rng() % 20 ? ':' : pick(".:-x");
      const int len = rng() % 8 == 0 ? static_cast<int>(rng() % 7) : 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) t += pick("0123456789abcdefABCDEF");
    }
    return t;
  };
  // 4..7 hex pairs joined by ':' or '-', with an occasional wrong separator, short group or
  // non-hex 'g'.
  auto mac_like = [&] {
    std::string t;
    const int pairs = 4 + static_cast<int>(rng() % 4);
    for (int g = 0; g < pairs; ++g) {
      if (g) t += rng() % 12 ? pick(":-") : pick(".:-x0");
      const int len = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 3) : 2;
      for (int k = 0; k < len; ++k) t += pick("0123456789abcdefABCDEFg");
    }
    return t;
  };
  // A '1' or '3' and 20..39 more characters, about one in 12 of them a start character or a byte
  // that ends a stretch.
  auto wallet_like = [&] {
    std::string t(1, pick("13"));
    const int len = 20 + static_cast<int>(rng() % 20);
    for (int k = 0; k < len; ++k) t += rng() % 12 ? pick("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz2456789") : pick("13lIO0-");
    return t;
  };
  // Counts the images in which the reference finds each row, to check coverage at the end.
  int positives[STRING_PATTERN_COUNT] = {};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string img;
    const int pieces = 1 + static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) {
      const int len = static_cast<int>(rng() % 24);
      for (int k = 0; k < len; ++k) {
        switch (rng() % 24) {
          case 0: img += words[rng() % words.size()]; break;
          case 1: img += ipv6_like(); break;
          case 2: img += mac_like(); break;
          case 3: img += wallet_like(); break;
          default: img += alphabet[rng() % alphabet.size()];
        }
      }
      // A breaker between pieces; the literal's first byte is NUL, and indexing by rng() % 5
      // reaches all five bytes.
      if (p + 1 < pieces) img += "\x00\t\n\x80\xff"[rng() % 5];
    }
    const std::vector<float> ref = ref_strings(img);
    for (int j = 0; j < STRING_PATTERN_COUNT; ++j) positives[j] += ref[100 + j] > 0;
    expect_same_bits(strings_of(img), ref, img);
    // Stops after the first mismatching image instead of reporting thousands.
    if (HasFatalFailure()) return;
  }
  // The generator must reach every detector's positive case.
  for (const char* row : {"btc_wallet", "mac_addr", "ipv4_addr", "ipv6_addr", "url", "registry_key", "file_path"})
    EXPECT_GT(positives[row_of(row)], 100) << row;
}

// Larger images of binary data with printable stretches of every length
// near the minimum, at every alignment: the run cutting against the
// reference.
TEST(Strings, RunCuttingMatchesReferenceOnBinaryImages) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 4000; ++iter) {
    std::string img;
    const size_t target = 1 + rng() % 1000;
    // 2 << 0, 2, 4, 6 gives 2, 8, 32 or 128.
    const unsigned sparseness = 2u << (2 * (rng() % 4));  // a stretch 1 in 2, 8, 32 or 128
    while (img.size() < target) {
      if (rng() % sparseness == 0) {
        // mostly 4 to 6 bytes, around the minimum run
        const int len = rng() % 4 ? 4 + static_cast<int>(rng() % 3) : static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) img += static_cast<char>(0x20 + rng() % 96);
      } else {
        // Filler bytes are below 0x20 or at 0x80 and above, so each one always ends a run.
        img += static_cast<char>(rng() % 2 ? rng() % 0x20 : 0x80 + rng() % 0x80);
      }
    }
    expect_same_bits(strings_of(img), ref_strings(img), "(binary image)");
    if (HasFatalFailure()) return;
  }
}

// Long runs built for each detector, and the whole table, sized so that any
// quadratic step would take far longer than the bound.
TEST(Strings, LongRunsStayLinear) {
  // 8 MiB per run; a quadratic scan of this length would take far longer than the time bound.
  const size_t n = 8u << 20;
  const std::string b58 = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz2456789";
  std::string wallet(1, '1');
  while (wallet.size() < n) wallet += b58;
  std::string wallet_hit = wallet;
  // From the leading '1' the stretch is far too long. The '3' is Base58 too, so it does not cut
  // that stretch, but it starts one of 29 characters of its own.
  wallet_hit[wallet_hit.size() - 30] = '3';  // followed by 29 Base58 characters

  std::string ipv6;
  while (ipv6.size() < n) ipv6 += "12ab:";
  ipv6 += "1:2:3:4:5:6:7";
  // Appending 8:12345 gives a fifth hex digit in the last group, so the long colon chain must not
  // yield a hit anywhere.
  std::string ipv6_miss = ipv6 + "8:12345";
  std::string ipv6_hit = ipv6;  // ends "...:12ab:1:2:3:4:5:6:7": eight groups
  std::string mac;
  while (mac.size() < n) mac += "00:11:22:33:44:5-";

  std::string text;
  std::mt19937 rng(7);
  while (text.size() < n) text += static_cast<char>(0x20 + rng() % 96);

  const struct {
    const std::string* run;
    const char* row;
    float expected;
  } cases[] = {
      {&wallet, "btc_wallet", 0},      {&wallet_hit, "btc_wallet", 1}, {&ipv6_hit, "ipv6_addr", 1},
      {&ipv6_miss, "ipv6_addr", 0},    {&ipv6_hit, "mac_addr", 0},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    const std::vector<float> v = strings_of(*c.run);
    // Each built string is printable throughout, so it forms one run of its full length.
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[2], static_cast<float>(c.run->size()));
    EXPECT_EQ(v[100 + row_of(c.row)], c.expected) << c.row;
  }
  const std::vector<float> m = strings_of(mac);
  // The result for the mac chain is taken from the reference matcher.
  EXPECT_EQ(m[100 + row_of("mac_addr")], ref_match(STRING_PATTERNS[row_of("mac_addr")], mac) ? 1.0f : 0.0f);
  const std::vector<float> v = strings_of(text);
  EXPECT_EQ(v[0], 1.0f);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // About 60 MiB in all; generous enough for sanitizer builds.
  EXPECT_LT(secs, 30.0);
  // Random text is cheap for the reference too: compare every value.
  text.resize(1u << 20);
  expect_same_bits(strings_of(text), ref_strings(text), "(1 MiB of random text)");
}

}  // namespace
