#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"

namespace {

struct Parsed {
  ParseAction action;
  Options opts;
};

Parsed parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"quorvane"};
  for (const auto& w : words) argv.push_back(w.c_str());
  Parsed p{ParseAction::Run, Options{}};
  p.action = parse_options(static_cast<int>(argv.size()), argv.data(), p.opts);
  return p;
}

using Targets = std::vector<std::string>;

TEST(Options, OnlyExactWordsAreOptions) {
  const Parsed p = parse({"-rj", "--JSON", "--", "-x", "-r", "a.exe", "--json=1"});
  EXPECT_TRUE(p.opts.recursive);
  EXPECT_FALSE(p.opts.json);
  EXPECT_EQ(p.opts.targets, (Targets{"-rj", "--JSON", "--", "-x", "a.exe", "--json=1"}));
}

TEST(Options, ValueTakesNextWordWhateverItIs) {
  const Parsed p = parse({"-m", "--json", "--server", "-v", "--api-key", "k", "x"});
  EXPECT_EQ(p.opts.model_path, "--json");
  EXPECT_FALSE(p.opts.json);
  EXPECT_EQ(p.opts.server_url, "-v");
  EXPECT_FALSE(p.opts.verbose);
  EXPECT_EQ(p.opts.api_key, "k");
  EXPECT_EQ(p.opts.targets, Targets{"x"});
}

TEST(Options, MissingValueEndsParsing) {
  Parsed p = parse({"x", "-m"});
  EXPECT_TRUE(p.opts.model_path.empty());
  EXPECT_EQ(p.opts.targets, Targets{"x"});
  p = parse({"x", "--dump-features"});
  EXPECT_TRUE(p.opts.dump_features);
  EXPECT_TRUE(p.opts.dump_path.empty());
  p = parse({"-t"});
  EXPECT_DOUBLE_EQ(p.opts.threshold, CASCADE_DEFAULT_THRESHOLD);  // not given
}

TEST(Options, HelpAndVersionStopParsing) {
  EXPECT_EQ(parse({"a", "-h", "--version"}).action, ParseAction::Help);
  EXPECT_EQ(parse({"a", "--version", "--help"}).action, ParseAction::Version);
  EXPECT_EQ(parse({"-m", "--help"}).action, ParseAction::Run);  // "--help" is -m's value
}

TEST(Options, ConcurrencyReading) {
  const std::pair<const char*, int> cases[] = {
      {"8", 8},  {"0", 1},    {"-3", 1},         {"abc", 1},          {" 12x", 12},
      {"+5", 5}, {"4294967297", 1}, {"4294967304", 8}, {"2147483648", 1},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(parse({"-c", word, "x"}).opts.concurrency, want) << word;
  }
}

TEST(Options, ThresholdReadingAndModeDefaults) {
  struct Case {
    std::vector<std::string> words;
    double threshold;
    bool cascade, server_only;
  };
  const Case cases[] = {
      {{"x"}, 0.654714, true, false},
      {{"--solo", "x"}, 0.95515, false, false},
      {{"--server-only", "--cascade", "x"}, 0.95515, true, true},
      {{"--cascade", "--server-only", "x"}, 0.95515, false, true},
      {{"--solo", "--cascade", "x"}, 0.654714, true, false},
      {{"-t", "0.5", "x"}, 0.5, true, false},
      {{"-t", "abc", "--solo", "x"}, 0.0, false, false},
      {{"-t", " 1e-1zz", "x"}, 0.1, true, false},
      {{"-t", "0x10", "x"}, 16.0, true, false},
      {{"-t", "7", "--server-only", "x"}, 7.0, false, true},
  };
  for (const Case& c : cases) {
    const Options o = parse(c.words).opts;
    EXPECT_DOUBLE_EQ(o.threshold, c.threshold) << c.words[0];
    EXPECT_EQ(o.cascade, c.cascade) << c.words[0];
    EXPECT_EQ(o.server_only, c.server_only) << c.words[0];
  }
  EXPECT_TRUE(std::isinf(parse({"-t", "inf", "x"}).opts.threshold));
}

TEST(Options, Defaults) {
  const Options o = parse({"x"}).opts;
  EXPECT_EQ(o.server_url, DEFAULT_SERVER_URL);
  EXPECT_EQ(o.api_key, DEFAULT_API_KEY);
  EXPECT_EQ(o.concurrency, 4);
  ASSERT_EQ(DEFAULT_API_KEY.size(), 43u);
  for (char c : DEFAULT_API_KEY) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  EXPECT_EQ(DEFAULT_SERVER_URL.rfind("http://", 0), 0u);
  EXPECT_EQ(DEFAULT_SERVER_URL.substr(DEFAULT_SERVER_URL.size() - 5), ":8000");
}

TEST(Options, PasswordLeftOutOfTheShownUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host", "http://user:***@host"},
      {"HTTPS://user:secret@host:8443/p?q=1#f", "HTTPS://user:***@host:8443/p?q=1#f"},
      {"http://user:p@ss:w@host/x", "http://user:***@host/x"},
      {"http://:secret@host", "http://:***@host"},
      {"http://user:@host", "http://user:***@host"},
      // No password, or an '@' that is not in the authority: unchanged.
      {"http://user@host", "http://user@host"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://host:8000/a@b", "http://host:8000/a@b"},
      {"http://host:8000?x=a:b@c", "http://host:8000?x=a:b@c"},
      {"http://host#u:p@q", "http://host#u:p@q"},
      {"http://", "http://"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(server_url_without_password(url), shown) << url;
}

}  // namespace
