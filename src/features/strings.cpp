// String features: printable runs, their character histogram and entropy,
// and per-run pattern and detector counters.
//
// Runs are read in place from the image. All substring rows, plus the fixed
// literals of the URL and registry detectors and the drive-path anchor, are
// matched in one pass per run by two automata (one over the lowercased run,
// one over the raw run); the other detectors are single linear passes, so
// the whole group stays linear in the image size.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/feature_steps.h"
#include "pe/byte_helpers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const StringPattern STRING_PATTERNS[STRING_PATTERN_COUNT] = {
    {"/URI", "/URI", 4, false, 0},
    {"/bin/", "/bin/", 5, false, 0},
    {"/dev/", "/dev/", 5, false, 0},
    {"/proc/", "/proc/", 6, false, 0},
    {"/tmp/", "/tmp/", 5, false, 0},
    {"/usr/", "/usr/", 5, false, 0},
    {".click(", ".click", 6, true, 0},
    {"/EmbeddedFile", "/EmbeddedFile", 13, false, 0},
    {"/FlateDecode", "/FlateDecode", 12, false, 0},
    {"<script", "<script", 7, true, 0},
    {"Invoke-Command", "Invoke-Command", 14, false, 0},
    {"Invoke-Expression", "Invoke-Expression", 17, false, 0},
    {"Start-process", "Start-process", 13, false, 0},
    {"base64", "base64", 6, true, 0},
    {"base64string", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 64, false, 0},
    {"btc_wallet", nullptr, 0, false, 1},
    {"cache", "cache", 5, true, 0},
    {"certificate", "certificate", 11, true, 0},
    {"clipboard", "clipboard", 9, true, 0},
    {"command", "command", 7, true, 0},
    {"connect", "connect", 7, true, 0},
    {"cookie", "cookie", 6, true, 0},
    {"create", "create", 6, true, 0},
    {"crypt", "crypt", 5, false, 0},
    {"debug", "debug", 5, true, 0},
    {"decode", "decode", 6, true, 0},
    {"delete", "delete", 6, true, 0},
    {"desktop", "desktop", 7, true, 0},
    {"directory", "directory", 9, true, 0},
    {"disk", "disk", 4, true, 0},
    {"dos_msg", "!This program ", 14, false, 0},
    {"download", "download", 8, true, 0},
    {"email_addr", nullptr, 0, false, 2},
    {"encode", "encode", 6, true, 0},
    {"enum", "enum", 4, true, 0},
    {"environment", "environment", 11, true, 0},
    {"exit", "exit", 4, true, 0},
    {"file", "file", 4, true, 0},
    {"file_path", nullptr, 0, false, 7},
    {"ftp", "ftp:", 4, true, 0},
    {"get", "GET /", 5, true, 0},
    {"hidden", "hidden", 6, true, 0},
    {"hostname", "hostname", 8, true, 0},
    {"html", "html", 4, true, 0},
    {"http", "HTTP/", 5, true, 0},
    {"http://", "http://", 7, true, 0},
    {"https://", "https://", 8, true, 0},
    {"install", "install", 7, true, 0},
    {"internet", "internet", 8, true, 0},
    {"ipv4_addr", nullptr, 0, false, 3},
    {"ipv6_addr", nullptr, 0, false, 4},
    {"javascript", "javascript", 10, true, 0},
    {"keyboard", "keyboard", 8, true, 0},
    {"mac_addr", nullptr, 0, false, 2},
    {"memory", "memory", 6, true, 0},
    {"module", "module", 6, true, 0},
    {"mutex", "mutex", 5, true, 0},
    {"onclick", "onclick", 7, true, 0},
    {"password", "password", 8, true, 0},
    {"post", "POST /", 6, true, 0},
    {"powershell", "powershell", 10, true, 0},
    {"privilege", "privilege", 9, true, 0},
    {"process", "process", 7, true, 0},
    {"registry_key", nullptr, 0, false, 6},
    {"remote", "remote", 6, true, 0},
    {"resource", "resource", 8, true, 0},
    {"security", "security", 8, true, 0},
    {"service", "service", 7, true, 0},
    {"shell", "shell", 5, true, 0},
    {"snapshot", "snapshot", 8, true, 0},
    {"system", "system", 6, true, 0},
    {"thread", "thread", 6, true, 0},
    {"token", "token", 5, true, 0},
    {"url", nullptr, 0, false, 5},
    {"useragent", "User-Agent", 10, false, 0},
    {"wallet", "wallet", 6, true, 0},
    {"window", "window", 6, true, 0},
};

namespace {

constexpr uint8_t FIRST_PRINTABLE = 0x20;  // printable runs hold 0x20..0x7F
constexpr int ALPHABET = 96;
constexpr uint64_t MIN_RUN = 5;

// Positions inside the string group.
constexpr size_t POS_RUNS = 0;
constexpr size_t POS_AVERAGE_LENGTH = 1;
constexpr size_t POS_PRINTABLES = 2;     // total characters of the runs
constexpr size_t POS_DISTRIBUTION = 3;   // share of each of the ALPHABET characters
constexpr size_t POS_ENTROPY = POS_DISTRIBUTION + ALPHABET;
constexpr size_t POS_COUNTERS = POS_ENTROPY + 1;  // one per STRING_PATTERNS row
static_assert(POS_COUNTERS + STRING_PATTERN_COUNT == STRINGS_GROUP.size);

// Extra automaton outputs beyond the table's rows.
constexpr int DRIVE_PATH_CANDIDATE = STRING_PATTERN_COUNT;  // "C:/" seen somewhere

struct Mask {
  uint64_t lo = 0, hi = 0;
  void set(int bit) { (bit < 64 ? lo : hi) |= uint64_t{1} << (bit & 63); }
  bool test(int bit) const { return ((bit < 64 ? lo : hi) >> (bit & 63)) & 1u; }
  void merge(const Mask& o) {
    lo |= o.lo;
    hi |= o.hi;
  }
};

// Deterministic multi-pattern automaton over the 96 run characters.
struct Automaton {
  std::vector<uint16_t> next;  // state * ALPHABET + (c - 0x20)
  std::vector<Mask> out;       // every output reachable through suffix links

  void build(const std::vector<std::pair<std::string_view, int>>& pats) {
    std::vector<std::array<int32_t, ALPHABET>> trie(1);
    trie[0].fill(-1);
    std::vector<Mask> own(1);
    for (const auto& [pat, bit] : pats) {
      int s = 0;
      for (unsigned char ch : pat) {
        const int c = ch - FIRST_PRINTABLE;
        if (trie[s][c] < 0) {
          trie[s][c] = static_cast<int32_t>(trie.size());
          trie.emplace_back();
          trie.back().fill(-1);
          own.emplace_back();
        }
        s = trie[s][c];
      }
      own[s].set(bit);
    }
    const size_t n = trie.size();
    next.assign(n * ALPHABET, 0);
    out = own;
    std::vector<int32_t> fail(n, 0), queue;
    queue.reserve(n);
    for (int c = 0; c < ALPHABET; ++c) {
      const int32_t t = trie[0][c];
      if (t > 0) {
        fail[t] = 0;
        next[c] = static_cast<uint16_t>(t);
        queue.push_back(t);
      } else {
        next[c] = 0;
      }
    }
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      const int32_t s = queue[qi];
      out[s].merge(out[fail[s]]);
      for (int c = 0; c < ALPHABET; ++c) {
        const int32_t t = trie[s][c];
        if (t >= 0) {
          fail[t] = next[static_cast<size_t>(fail[s]) * ALPHABET + c];
          next[static_cast<size_t>(s) * ALPHABET + c] = static_cast<uint16_t>(t);
          queue.push_back(t);
        } else {
          next[static_cast<size_t>(s) * ALPHABET + c] = next[static_cast<size_t>(fail[s]) * ALPHABET + c];
        }
      }
    }
  }
};

// True when every character of the literal can occur in a run.
bool printable_literal(std::string_view s) {
  for (unsigned char c : s)
    if (c < FIRST_PRINTABLE || c > 0x7F) return false;
  return true;
}

struct Matchers {
  Automaton folded;  // case-insensitive rows, over the C-locale lowercased run
  Automaton exact;   // case-sensitive rows and detector literals
  std::array<uint8_t, ALPHABET> fold{};  // character index -> index of its lowercase
  Mask always;       // rows that match every run (an empty substring)
  Mask from_automata;  // rows decided by the automata alone (kinds 0, 5, 6)
  std::vector<int> detector_rows;  // rows of kinds 1-4 and 7, in table order

  Matchers() {
    for (int c = 0; c < ALPHABET; ++c) {
      fold[c] = static_cast<uint8_t>(ascii_lower(static_cast<uint8_t>(c + FIRST_PRINTABLE)) - FIRST_PRINTABLE);
    }
    std::vector<std::string> lowered;
    lowered.reserve(STRING_PATTERN_COUNT);
    std::vector<std::pair<std::string_view, int>> ci, cs;
    for (int i = 0; i < STRING_PATTERN_COUNT; ++i) {
      const StringPattern& row = STRING_PATTERNS[i];
      if (row.kind != 0) continue;
      const std::string_view pat(row.pattern, row.length);
      if (pat.empty()) {
        always.set(i);
        continue;
      }
      // A pattern with a character no run can hold never matches.
      if (!printable_literal(pat)) continue;
      if (row.case_insensitive) {
        std::string low(pat);
        tolower_in_place(low);
        lowered.push_back(std::move(low));
      }
    }
    size_t li = 0;
    for (int i = 0; i < STRING_PATTERN_COUNT; ++i) {
      const StringPattern& row = STRING_PATTERNS[i];
      switch (row.kind) {
        case 0: {
          const std::string_view pat(row.pattern, row.length);
          if (pat.empty() || !printable_literal(pat)) break;
          if (row.case_insensitive)
            ci.emplace_back(lowered[li++], i);
          else
            cs.emplace_back(pat, i);
          break;
        }
        case 5:
          for (const char* lit : {"http://", "https://", "ftp://"}) cs.emplace_back(lit, i);
          break;
        case 6:
          for (const char* lit : {"KHEY_", "KHLM", "HKCU"}) cs.emplace_back(lit, i);
          break;
        case 7:
          cs.emplace_back("C:/", DRIVE_PATH_CANDIDATE);
          break;
        default:
          break;
      }
    }
    for (int i = 0; i < STRING_PATTERN_COUNT; ++i) {
      const int32_t kind = STRING_PATTERNS[i].kind;
      if (kind == 0 || kind == 5 || kind == 6)
        from_automata.set(i);
      else if (kind >= 1 && kind <= 7)
        detector_rows.push_back(i);
    }
    folded.build(ci);
    exact.build(cs);
  }
};

const Matchers& matchers() {
  static const Matchers m;
  return m;
}

// Character classes of run characters, as bits.
enum : uint8_t {
  CLASS_HEX = 1,        // 0-9 A-F a-f
  CLASS_MAC_SEP = 2,     // ':' or '-'
  CLASS_COLON = 4,      // ':'
  CLASS_DOT = 8,        // '.'
  CLASS_DIGIT = 16,     // 0-9
  CLASS_ONE_THREE = 32,  // '1' or '3'
  CLASS_BASE58 = 64,    // the Bitcoin Base58 alphabet
  CLASS_ALNUM = 128,    // C-locale isalnum
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = 0;
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= CLASS_HEX;
    if (c == ':' || c == '-') k |= CLASS_MAC_SEP;
    if (c == ':') k |= CLASS_COLON;
    if (c == '.') k |= CLASS_DOT;
    if (digit) k |= CLASS_DIGIT;
    if (c == '1' || c == '3') k |= CLASS_ONE_THREE;
    if ((digit && c != '0') || (upper && c != 'I' && c != 'O') || (lower && c != 'l')) k |= CLASS_BASE58;
    if (digit || upper || lower) k |= CLASS_ALNUM;
    t[c] = k;
  }
  return t;
}
constexpr std::array<uint8_t, 256> CHAR_CLASS = make_classes();

// Calls f(a, e) for each maximal stretch [a, e) of characters of the class
// bits cls that is at least min long, until f returns true. Tests one
// character in min where there is no such stretch: a stretch of min
// characters starting at or after lo always holds position lo + min - 1.
template <class F>
bool any_long_stretch(const uint8_t* s, uint64_t n, uint8_t cls, uint64_t min, F f) {
  uint64_t lo = 0;  // no stretch left to examine starts before lo
  while (n >= min && lo <= n - min) {
    const uint64_t j = lo + min - 1;
    if (!(CHAR_CLASS[s[j]] & cls)) {
      lo = j + 1;
      continue;
    }
    uint64_t a = j;
    while (a > lo && (CHAR_CLASS[s[a - 1]] & cls)) --a;
    uint64_t e = j + 1;
    while (e < n && (CHAR_CLASS[s[e]] & cls)) ++e;
    if (e - a >= min && f(a, e)) return true;
    lo = e + 1;
  }
  return false;
}

// Kind 1: some '1' or '3' is followed by a stretch of 25 to 34 Base58
// characters (up to the stretch's end). Every such position lies inside one
// maximal Base58 stretch [a, e), so the test is whether a '1' or '3' sits at
// one of the positions e-35 .. e-26 of that stretch.
bool match_base58(const uint8_t* s, uint64_t n) {
  return any_long_stretch(s, n, CLASS_BASE58, 26, [&](uint64_t a, uint64_t e) {
    for (uint64_t p = (e - a >= 35) ? e - 35 : a; p <= e - 26; ++p)
      if (CHAR_CLASS[s[p]] & CLASS_ONE_THREE) return true;
    return false;
  });
}

// Kind 2: 17 characters HHsHHsHHsHHsHHsHH (H hex digit, s ':' or '-'),
// found by a prefix automaton over the two classes inside a stretch of hex
// digits and separators; state q means the last q characters fit the first
// q of the form.
constexpr int MAC_LEN = 17;
struct MacAutomaton {
  uint8_t next[MAC_LEN][2];
};
constexpr MacAutomaton make_mac_automaton() {
  MacAutomaton m{};
  auto want = [](int q) { return q % 3 == 2 ? 1 : 0; };  // 0 hex, 1 separator
  for (int c = 0; c < 2; ++c) m.next[0][c] = want(0) == c ? 1 : 0;
  int fallback = 0;
  for (int q = 1; q < MAC_LEN; ++q) {
    for (int c = 0; c < 2; ++c) m.next[q][c] = want(q) == c ? static_cast<uint8_t>(q + 1) : m.next[fallback][c];
    fallback = m.next[fallback][want(q)];
  }
  return m;
}
constexpr MacAutomaton MAC_AUTOMATON = make_mac_automaton();

bool match_mac(const uint8_t* s, uint64_t n) {
  return any_long_stretch(s, n, CLASS_HEX | CLASS_MAC_SEP, MAC_LEN, [&](uint64_t a, uint64_t e) {
    int q = 0;
    for (uint64_t j = a; j < e; ++j) {
      q = MAC_AUTOMATON.next[q][(CHAR_CLASS[s[j]] & CLASS_HEX) ? 0 : 1];
      if (q == MAC_LEN) return true;
    }
    return false;
  });
}

// Kind 3: octets of up to three digits and value up to 255, closed by dots;
// the third closing dot is a match. Any character other than a digit or a
// dot resets the pass, so only stretches of digits and dots need it, and a
// match needs at least "d.d.d." (6 characters) of one.
bool match_ipv4(const uint8_t* s, uint64_t n) {
  return any_long_stretch(s, n, CLASS_DIGIT | CLASS_DOT, 6, [&](uint64_t a, uint64_t e) {
    uint32_t digits = 0, value = 0, dots = 0;
    for (uint64_t i = a; i < e; ++i) {
      const uint8_t c = s[i];
      if (c != '.') {
        ++digits;
        value = value * 10 + (c - '0');
        if (digits > 3 || value > 255) digits = value = dots = 0;
      } else if (digits > 0) {
        if (++dots == 3) return true;
        digits = value = 0;
      } else {
        digits = value = dots = 0;
      }
    }
    return false;
  });
}

// Kind 4: a scan from some start reads exactly eight colon-separated groups
// of 1 to 4 hex digits up to the end of its stretch of hex digits and
// colons. Scans from every start inside one such stretch end at the
// stretch's end, so it matches exactly when, splitting the stretch at its
// colons, there are at least eight pieces, the last seven hold 1 to 4
// digits each and the one before them is not empty (the scan starts inside
// it, at most four digits before its end). The shortest match is 15
// characters.
bool match_ipv6(const uint8_t* s, uint64_t n) {
  return any_long_stretch(s, n, CLASS_HEX | CLASS_COLON, 15, [&](uint64_t a, uint64_t e) {
    uint32_t last[8] = {};  // lengths of the latest pieces (capped at 5), a ring
    uint64_t pieces = 0;
    uint32_t cur = 0;
    for (uint64_t i = a; i < e; ++i) {
      if (s[i] == ':') {
        last[pieces % 8] = cur;
        ++pieces;
        cur = 0;
      } else if (cur < 5) {
        ++cur;
      }
    }
    last[pieces % 8] = cur;
    ++pieces;
    if (pieces < 8) return false;
    for (uint64_t k = 1; k <= 7; ++k) {
      const uint32_t len = last[(pieces - k) % 8];
      if (len == 0 || len > 4) return false;
    }
    return last[(pieces - 8) % 8] != 0;
  });
}

// Kind 7: "C:/" at the start of the run or after a character that is not a
// letter or digit.
bool match_drive_path(const uint8_t* s, uint64_t n) {
  for (uint64_t i = 0; i + 3 <= n; ++i)
    if (s[i] == 'C' && s[i + 1] == ':' && s[i + 2] == '/' && (i == 0 || !(CHAR_CLASS[s[i - 1]] & CLASS_ALNUM)))
      return true;
  return false;
}

// Bit k set when byte k of the 64 at p is printable (0x20..0x7F).
inline uint64_t printable_mask64(const uint8_t* p) {
#if defined(__SSE2__)
  // As signed bytes, exactly 0x20..0x7F are greater than 0x1F.
  const __m128i lim = _mm_set1_epi8(0x1F);
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, lim)))) << (16 * k);
  }
  return m;
#else
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<uint64_t>(static_cast<uint8_t>(p[k] - FIRST_PRINTABLE) < ALPHABET) << k;
  return m;
#endif
}

// Finds the printable runs of at least MIN_RUN bytes, in image order.
//
// Blocks of 64 bytes are tested at once for a window of MIN_RUN printable
// bytes starting in them; most binary data is passed over that way. The last
// bytes, where a block and its look-ahead no longer fit, are probed one in
// MIN_RUN: any run of MIN_RUN holds one of any MIN_RUN consecutive positions.
class RunFinder {
 public:
  RunFinder(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  // The next run [start, end); false when there is none.
  bool next(uint64_t& start, uint64_t& end) {
    while (size_ >= 128 && pos_ <= size_ - 128) {
      const uint64_t m = printable_mask64(data_ + pos_);
      const uint64_t n = printable_mask64(data_ + pos_ + 64);
      const uint64_t w = m & ((m >> 1) | (n << 63)) & ((m >> 2) | (n << 62)) & ((m >> 3) | (n << 61)) &
                         ((m >> 4) | (n << 60));
      if (w == 0) {
        pos_ += 64;
        continue;
      }
      // A window found here cannot belong to a run already handled, and
      // the run's earlier bytes, if any, end at a non-printable byte.
      start = pos_ + static_cast<uint64_t>(std::countr_zero(w));
      while (start > 0 && printable(start - 1)) --start;
      end = start + MIN_RUN;
      while (end < size_ && printable(end)) ++end;
      pos_ = end + 1;
      return true;
    }
    while (pos_ < size_) {
      if (!printable(pos_)) {
        pos_ += MIN_RUN;
        continue;
      }
      start = pos_;
      while (start > 0 && printable(start - 1)) --start;
      end = pos_;
      while (end < size_ && printable(end)) ++end;
      pos_ = end + 1;  // data[end], if any, ends the run
      if (end - start >= MIN_RUN) return true;
    }
    return false;
  }

 private:
  static_assert(MIN_RUN == 5, "the block test above looks for windows of five bytes");
  bool printable(uint64_t k) const { return static_cast<uint8_t>(data_[k] - FIRST_PRINTABLE) < ALPHABET; }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;  // everything before pos_ is handled
};

// Whether one run matches a detector of the given kind. seen is the union of
// the run's character classes and hit the automata's outputs over it.
bool detector_matches(int32_t kind, const uint8_t* s, uint64_t len, uint8_t seen, const Mask& hit) {
  switch (kind) {
    // Each detector needs characters of its own; skip runs without them.
    case 1: return (seen & CLASS_ONE_THREE) && match_base58(s, len);
    case 2: return (seen & CLASS_MAC_SEP) && match_mac(s, len);
    case 3: return (seen & CLASS_DOT) && match_ipv4(s, len);
    case 4: return (seen & CLASS_COLON) && match_ipv6(s, len);
    case 7: return hit.test(DRIVE_PATH_CANDIDATE) && match_drive_path(s, len);
    default: return false;
  }
}

// The string group's counts over the runs added so far: number and total
// length of the runs, their character histogram and the per-row counters.
class RunCounter {
 public:
  void add(const uint8_t* s, uint64_t len) {
    ++runs_;
    total_ += len;

    Mask hit = m_.always;
    uint32_t sf = 0, se = 0;
    const uint16_t* nf = m_.folded.next.data();
    const uint16_t* ne = m_.exact.next.data();
    const Mask* of = m_.folded.out.data();
    const Mask* oe = m_.exact.out.data();
    const uint8_t* fold = m_.fold.data();
    uint8_t seen = 0;  // union of the run's character classes
    for (uint64_t k = 0; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(s[k] - FIRST_PRINTABLE);
      seen |= CHAR_CLASS[s[k]];
      ++hist_[c];
      sf = nf[sf * ALPHABET + fold[c]];
      se = ne[se * ALPHABET + c];
      hit.lo |= of[sf].lo | oe[se].lo;
      hit.hi |= of[sf].hi | oe[se].hi;
    }

    for (uint64_t bits = hit.lo & m_.from_automata.lo; bits; bits &= bits - 1) ++counters_[std::countr_zero(bits)];
    for (uint64_t bits = hit.hi & m_.from_automata.hi; bits; bits &= bits - 1)
      ++counters_[64 + std::countr_zero(bits)];
    // Detector results per kind, computed on first use within this run.
    int8_t kind_hit[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    for (int row : m_.detector_rows) {
      const int32_t kind = STRING_PATTERNS[row].kind;
      if (kind_hit[kind] < 0) kind_hit[kind] = detector_matches(kind, s, len, seen, hit) ? 1 : 0;
      if (kind_hit[kind] == 1) ++counters_[row];
    }
  }

  // Writes the group; all 0 when no run was added.
  void write(GroupSpan<STRINGS_GROUP> out) const {
    std::fill(out.begin(), out.end(), 0.0f);
    if (runs_ == 0) return;
    const double dt = static_cast<double>(total_);
    double h = 0.0;
    for (int b = 0; b < ALPHABET; ++b) {
      if (hist_[b] == 0) continue;
      const double p = static_cast<double>(hist_[b]) / dt;
      h = h - p * std::log2(p);
    }
    out[POS_RUNS] = static_cast<float>(runs_);
    out[POS_AVERAGE_LENGTH] = static_cast<float>(static_cast<double>(total_) / static_cast<double>(runs_));
    out[POS_PRINTABLES] = static_cast<float>(total_);
    const auto dist = out.subspan<POS_DISTRIBUTION, ALPHABET>();
    for (int b = 0; b < ALPHABET; ++b) dist[b] = static_cast<float>(static_cast<double>(hist_[b]) / dt);
    out[POS_ENTROPY] = static_cast<float>(h);
    const auto counters = out.subspan<POS_COUNTERS, STRING_PATTERN_COUNT>();
    for (int row = 0; row < STRING_PATTERN_COUNT; ++row) counters[row] = static_cast<float>(counters_[row]);
  }

 private:
  const Matchers& m_ = matchers();
  uint64_t runs_ = 0, total_ = 0;
  uint64_t hist_[ALPHABET] = {};
  uint64_t counters_[STRING_PATTERN_COUNT] = {};
};

}  // namespace

void extract_strings(const uint8_t* data, uint64_t size, GroupSpan<STRINGS_GROUP> out) {
  RunFinder finder(data, size);
  RunCounter counter;
  uint64_t start = 0, end = 0;
  while (finder.next(start, end)) counter.add(data + start, end - start);
  counter.write(out);
}
