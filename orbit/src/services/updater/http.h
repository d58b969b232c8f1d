// The service's HTTP client: one GET at a time over libcurl with OpenSSL.
//
// Only https, also for redirects; the server certificate and host name are checked against
// OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR select others). A request
// that cannot connect within the connect time-out, or whose transfer stays below the
// low-speed limit for the low-speed time, fails.
// Thread-safety: http_get may be called from any thread; each call has its own handle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbit/result.h"
#include "orbit/services/updater.h"

namespace orbit::updater_detail {

struct HttpRequest {
  std::string url;
  std::string accept;  // the one header besides User-Agent
  UpdaterTimeouts timeouts;
  // The longest body that is read. A response that announces a longer one fails before its
  // body is read; one that sends more than it fails when the limit is passed. The name
  // says what the body is, in those errors.
  uint64_t max_body_bytes = kMaxPackageBytes;
  std::string body_name = "response body";
  // When true, the body of a response outside 200..299 is not read at all.
  bool body_only_on_success = false;
  // Each received body chunk, with the announced total length when there is one.
  std::function<void(std::span<const uint8_t> chunk, std::optional<uint64_t> content_length)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::optional<uint64_t> content_length;  // the Content-Length header as a decimal number
  std::vector<uint8_t> body;
};

// Fails when no response arrived (no connection, TLS failure, time-out, a broken transfer;
// the error text is libcurl's description) and when the body is longer than allowed.
Result<HttpResponse> http_get(const HttpRequest& request);

// The Content-Length value as a decimal number; none when it is not one.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace orbit::updater_detail
