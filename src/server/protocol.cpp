#include "server/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/json.h"
#include "app/utf8.h"

namespace {

// The whole verdict when it fits in MAX_VERDICT_TEXT bytes; else the whole
// characters (as the output decodes them) that fit, and "...". Either way
// "malicious" and "suspicious" keep or lack their match: a cut text ends in
// "...", which neither does.
std::string kept_verdict(std::string_view text) {
  if (text.size() <= MAX_VERDICT_TEXT) return std::string(text);
  size_t end = 0;
  for (;;) {
    size_t n = utf8_length(text, end);
    if (n == 0) n = 1;  // a byte that begins no character stands alone
    if (end + n > MAX_VERDICT_TEXT) break;
    end += n;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace

std::string build_server_json(const std::string& sha256, const std::string& file_name,
                              uint64_t file_size, const float* features, int32_t count) {
  std::string out;
  // 12 characters per typical value plus room for the other members, so the
  // feature loop never grows the buffer.
  out.reserve(31072);
  out += "{\"sha256\":\"";
  out += sha256;
  out += "\",\"file_name\":\"";
  append_json_escaped(out, file_name);
  out += "\",\"file_size\":";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(file_size));
  out += buf;
  out += ",\"features\":[";
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    int len = std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(features[i]));
    if (len < 0) continue;
    // Huge magnitudes are cut to what the buffer holds.
    out.append(buf, static_cast<size_t>(len) < sizeof buf ? static_cast<size_t>(len)
                                                          : sizeof buf - 1);
  }
  out += "]}";
  return out;
}

ServerResponse parse_server_response(const std::string& body, int64_t http_code) {
  ServerResponse r;
  if (http_code != 200) {
    r.error = "Server returned HTTP " + std::to_string(http_code);
    return r;
  }
  // Raw byte searches, not a JSON parse: the first occurrence anywhere counts.
  static const std::string VERDICT_KEY = "\"verdict\":\"";
  size_t pos = body.find(VERDICT_KEY);
  if (pos != std::string::npos) {
    size_t start = pos + VERDICT_KEY.size();
    size_t end = body.find('"', start);
    if (end != std::string::npos) {
      r.verdict = kept_verdict(std::string_view(body).substr(start, end - start));
    }
  }
  static const std::string CONFIDENCE_KEY = "\"confidence\":";
  pos = body.find(CONFIDENCE_KEY);
  if (pos != std::string::npos) {
    // c_str() is NUL-terminated, so strtod stops at the end of the body.
    r.confidence = std::strtod(body.c_str() + pos + CONFIDENCE_KEY.size(), nullptr);
  }
  r.ok = !r.verdict.empty();
  if (!r.ok) r.error = "Failed to parse server response";
  return r;
}

size_t http_write_callback(void* contents, size_t size, size_t nmemb, void* userp) {
  auto* target = static_cast<std::string*>(userp);
  if (size != 0 && nmemb > SIZE_MAX / size) return 0;
  size_t total = size * nmemb;
  if (total > MAX_REPLY_SIZE - target->size()) return 0;  // aborts the transfer
  // No exception may leave this callback through libcurl's C frames: a
  // buffer that cannot grow ends the transfer like an oversized reply.
  try {
    target->append(static_cast<const char*>(contents), total);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return total;
}

void configure_transfer(CURL* easy, const std::string& url, curl_slist* headers,
                        const std::string& body, std::string* reply) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, http_write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(reply));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Only the web protocols, for the transfer and for any redirect: the URL is
  // checked at start-up, and libcurl enforces it too.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}
