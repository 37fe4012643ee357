/*
 * Unit tests for the server protocol layer. They cover the exact bytes of build_server_json's
 * request body, how parse_server_response takes a verdict, confidence and error from a reply, the
 * reply cap of http_write_callback, and the protocols configure_transfer lets curl use. Each test
 * calls one function directly with hand-made inputs; only the last one runs a curl transfer, and
 * only against schemes it expects curl to refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "features/features.h"
#include "server/protocol.h"

TEST(BuildServerJson, ExactBytesForEdgeValues) {
  // Negative zero keeps its sign, one third has six decimals, and huge
  // magnitudes are cut to 31 characters.
  const float values[] = {0.0f, -0.0f, 1.0f / 3.0f, -2.5f, 1e25f, -1e24f, 16777217.0f};
  // A quote and a backslash in the name must be escaped, and 123456789012 is above 32 bits, so the
  // size must be written as a full 64-bit number.
  std::string body = build_server_json(std::string(64, 'a'), "x\"y\\z.exe", 123456789012ULL,
                                       values, 7);
  // The float nearest 1e25 prints as 25 digits and a point; cutting it to 31 characters leaves 5
  // decimals, and the sign in front of the next value leaves 4. 16777217 has no float of its own
  // and becomes 16777216.
  std::string expected = "{\"sha256\":\"" + std::string(64, 'a') +
                         "\",\"file_name\":\"x\\\"y\\\\z.exe\",\"file_size\":123456789012,"
                         "\"features\":[0.000000,-0.000000,0.333333,-2.500000,"
                         "9999999562023526247432192.00000,"
                         "-1000000013848427855085568.0000,"
                         "16777216.000000]}";
  EXPECT_EQ(body, expected);
}

TEST(BuildServerJson, ControlCharactersInNameAreEscaped) {
  const float v = 1.0f;
  std::string body = build_server_json("s", std::string("a\nb\x01", 4), 0, &v, 1);
  // 13 is the length of "file_name":" with its quotes, so start is the first byte of the escaped
  // name.
  size_t start = body.find("\"file_name\":\"") + 13;
  size_t end = body.find("\",\"file_size\"");
  std::string name = body.substr(start, end - start);
  for (unsigned char c : name) EXPECT_GE(c, 0x20u) << name;
  // JSON allows any of these spellings of the newline, so each one is accepted.
  EXPECT_TRUE(name == "a\\nb\\u0001" || name == "a\\u000ab\\u0001" ||
              name == "a\\u000Ab\\u0001")
      << name;
  // 11 is the length of [1.000000]}.
  EXPECT_EQ(body.substr(body.size() - 11), "[1.000000]}");
  // A name that is not UTF-8 still gives a UTF-8 body.
  body = build_server_json("s", "x\xff\xc2\x9b.exe", 0, &v, 1);
  EXPECT_NE(body.find("\"file_name\":\"x\\udcff\\u009b.exe\""), std::string::npos) << body;
}

TEST(BuildServerJson, FullVectorHasEveryValue) {
  std::vector<float> values(FEATURE_COUNT);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * -0.5f;
  std::string body = build_server_json(std::string(64, 'f'), "n", 1, values.data(),
                                       static_cast<int32_t>(FEATURE_COUNT));
  // The features array is the last field, so counting from '[' counts only the separators between
  // its values.
  size_t commas = 0;
  size_t open = body.find('[');
  for (size_t i = open; i < body.size(); ++i) commas += body[i] == ',';
  EXPECT_EQ(commas, FEATURE_COUNT - 1);
  EXPECT_EQ(body.find(' '), std::string::npos);
  EXPECT_NE(body.find("[-0.000000,-0.500000,-1.000000,"), std::string::npos);
  // The last value is (FEATURE_COUNT - 1) * -0.5 = -1283.5, which pins FEATURE_COUNT at 2568.
  EXPECT_EQ(body.substr(body.size() - 15), ",-1283.500000]}");
}

TEST(ParseServerResponse, Cases) {
  struct Case {
    std::string body;
    int64_t status;
    bool ok;
    std::string verdict;
    double confidence;
    std::string error;
  };
  const std::string no_verdict = "Failed to parse server response";
  const auto verdict_of = [](const std::string& v) { return "{\"verdict\":\"" + v + "\"}"; };
  const std::string a255(255, 'a');
  const std::string cut = "...";
  // The verdict key is matched only as "verdict":"; a space after the colon loses it. A space
  // before the confidence number is allowed, and unparsable confidence reads as 0. Keys inside
  // nested objects are found too. A verdict ends at its first quote, even an escaped one. Any
  // status other than 200 gives an error with its number and ignores the body. A 257-byte verdict
  // whose last character is é is cut back to 255 bytes, not split.
  const std::vector<Case> cases = {
      {"{\"verdict\":\"malicious\",\"confidence\":0.87}", 200, true, "malicious", 0.87, ""},
      {"{\"verdict\": \"malicious\",\"confidence\":0.87}", 200, false, "", 0.87, no_verdict},
      {"{\"verdict\":\"benign\"}", 200, true, "benign", 0.0, ""},
      {"{\"confidence\": 0.5,\"verdict\":\"x\"}", 200, true, "x", 0.5, ""},
      {"{\"confidence\":abc,\"verdict\":\"x\"}", 200, true, "x", 0.0, ""},
      {"{\"verdict\":\"\",\"confidence\":1}", 200, false, "", 1.0, no_verdict},
      {"{\"verdict\":\"unterminated", 200, false, "", 0.0, no_verdict},
      {"not json at all", 200, false, "", 0.0, no_verdict},
      {"{\"a\":{\"verdict\":\"nested\"}}", 200, true, "nested", 0.0, ""},
      {"{\"verdict\":\"say \\\"hi\\\"\"}", 200, true, "say \\", 0.0, ""},
      {"{\"confidence\":1e-3}", 200, false, "", 0.001, no_verdict},
      {"{\"verdict\":\"malicious\",\"confidence\":0.9}", 500, false, "", 0.0,
       "Server returned HTTP 500"},
      {"", 429, false, "", 0.0, "Server returned HTTP 429"},
      {"", 0, false, "", 0.0, "Server returned HTTP 0"},
      {"", -7, false, "", 0.0, "Server returned HTTP -7"},
      // A long verdict is kept cut to 256 bytes at a character boundary, and
      // marked; one of exactly 256 bytes is whole.
      {verdict_of(a255 + "b"), 200, true, a255 + "b", 0.0, ""},
      {verdict_of(a255 + "bc"), 200, true, a255 + "b" + cut, 0.0, ""},
      {verdict_of("malicious" + std::string(400, 'x')), 200, true,
       "malicious" + std::string(247, 'x') + cut, 0.0, ""},
      {verdict_of(a255 + "\xc3\xa9"), 200, true, a255 + cut, 0.0, ""},
      {verdict_of(a255.substr(2) + "\xf0\x9f\x98\x80"), 200, true, a255.substr(2) + cut, 0.0, ""},
      {verdict_of(std::string(257, '\xff')), 200, true, std::string(256, '\xff') + cut, 0.0, ""},
  };
  for (const Case& c : cases) {
    ServerResponse r = parse_server_response(c.body, c.status);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.verdict, c.verdict) << c.body;
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
}

TEST(ParseServerResponse, BodyWithNulBytesAndInfinity) {
  static const char raw[] = "\0\"verdict\":\"a\0b\",\"confidence\":inf";
  // Subtracting 1 drops only the terminating NUL, so the leading and embedded NULs stay in the
  // body.
  std::string body(raw, sizeof raw - 1);
  ServerResponse r = parse_server_response(body, 200);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.verdict, std::string("a\0b", 3));
  EXPECT_TRUE(std::isinf(r.confidence));
}

TEST(HttpWriteCallback, AppendsAndCapsTheReply) {
  std::string target = "ab";
  char data[] = "cdef";
  EXPECT_EQ(http_write_callback(data, 1, 4, &target), 4u);
  EXPECT_EQ(target, "abcdef");

  // 3 bytes on top of MAX_REPLY_SIZE - 3 land exactly on the cap. One more byte returns 0, which
  // tells curl to abort, and nothing is appended.
  std::string big(MAX_REPLY_SIZE - 3, 'x');
  EXPECT_EQ(http_write_callback(data, 1, 3, &big), 3u);  // exactly at the cap
  EXPECT_EQ(big.size(), MAX_REPLY_SIZE);
  EXPECT_EQ(http_write_callback(data, 1, 1, &big), 0u);  // one byte over aborts
  EXPECT_EQ(big.size(), MAX_REPLY_SIZE);
  std::string empty;
  // SIZE_MAX * 2 wraps around; the callback must refuse it instead of appending a wrapped length.
  EXPECT_EQ(http_write_callback(data, SIZE_MAX, 2, &empty), 0u);  // product overflows
  EXPECT_TRUE(empty.empty());
}

TEST(ConfigureTransfer, RefusesEveryProtocolButTheWebOnes) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string body = "{}";
  for (const char* url : {"file:///etc/hostname", "dict://127.0.0.1:9/x", "gopher://127.0.0.1:9/",
                          "telnet://127.0.0.1:9", "ftp://127.0.0.1:9/x"}) {
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string reply;
    configure_transfer(easy, url, headers, body, &reply);
    // Each scheme other than the web ones must be refused outright, with nothing written to the
    // reply.
    EXPECT_EQ(curl_easy_perform(easy), CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_TRUE(reply.empty()) << url;
    curl_easy_cleanup(easy);
  }
  // All the handles shared one header list, so it is freed once, after the loop.
  curl_slist_free_all(headers);
}
