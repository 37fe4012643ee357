// The verdict-server wire format: request body, reply reading and transfer settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

struct ServerResponse {
  bool ok = false;
  std::string verdict;
  double confidence = 0.0;
  std::string error;
};

// Path appended to the server URL for every request.
constexpr const char* SERVER_SCAN_PATH = "/api/v1/scan";

// A reply larger than this aborts its transfer: a hostile or broken server
// must not make us hold an unbounded buffer per job.
constexpr size_t MAX_REPLY_SIZE = 1048576;

// The most of a verdict text that is kept for the result. A reply is read as
// soon as its transfer ends, and its result may then wait behind a slow
// earlier file: a padded verdict must not keep the reply's size alive. A
// longer verdict (never one the engine tells apart) is cut at a character
// boundary and ends in "..." to show it was cut.
constexpr size_t MAX_VERDICT_TEXT = 256;

// The JSON request body: sha256, file_name, file_size, features ("%.6f").
std::string build_server_json(const std::string& sha256, const std::string& file_name,
                              uint64_t file_size, const float* features, int32_t count);

// Reads the status and the verdict/confidence byte patterns of one reply;
// the verdict is cut to MAX_VERDICT_TEXT bytes plus "...".
ServerResponse parse_server_response(const std::string& body, int64_t http_code);

// libcurl write callback; `userp` is the job's reply buffer (std::string*).
// Returns less than it was given once the reply would exceed MAX_REPLY_SIZE.
size_t http_write_callback(void* contents, size_t size, size_t nmemb, void* userp);

// Sets the per-request options on a fresh easy handle. `body` and `reply`
// must stay alive and `body` unchanged until the transfer has ended.
void configure_transfer(CURL* easy, const std::string& url, curl_slist* headers,
                        const std::string& body, std::string* reply);
