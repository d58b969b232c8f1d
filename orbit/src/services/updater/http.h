// The service's HTTP client: one GET at a time over libsoup 3, the HTTP stack of the web
// view, with its TLS (GIO's TLS backend) and the desktop's proxy settings (GIO's default
// proxy resolver).
//
// Only https, for the request and for every redirect, which the client follows itself, hop
// by hop (at most ten). The server certificate and host name are checked against the system's
// trust store, or against the certificates of the file that SSL_CERT_FILE names. A request
// that cannot connect (with its TLS handshake) within the connect time-out, or whose transfer
// stays below the low-speed limit for the low-speed time, fails. A restriction that cannot be
// applied (redirects, content decoding, trust store, proxy settings) fails the request rather
// than being left out.
// Thread-safety: http_get may be called from any thread but never from the program's main
// loop; each call runs its I/O on a private main context of the calling thread, with a session
// of its own.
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
// the error text is libsoup's or GIO's description, or the time-out's) and when the body is longer than allowed.
Result<HttpResponse> http_get(const HttpRequest& request);

// The Content-Length value as a decimal number; none when it is not one.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace orbit::updater_detail
