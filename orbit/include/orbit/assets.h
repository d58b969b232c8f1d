// Embedded assets and the local page origin.
//
// An AssetProvider owns a constant map of Brotli-compressed files keyed by absolute paths.
// It is immutable after construction and shared by every web view without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbit {

class App;

// The local page scheme and origin.
inline constexpr std::string_view kLocalScheme = "orbit";
inline constexpr std::string_view kLocalOrigin = "orbit://localhost";      // 17 bytes
inline constexpr std::string_view kLocalHttpHost = "orbit.localhost";     // 15 bytes

struct CspHash {
  std::string value;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once when the application first becomes ready, right before the set-up hook.
  virtual void embedded_asset_setup(App& app) const = 0;
  // Exact lookup and decoding; none when absent or undecodable. A new buffer per call.
  virtual std::optional<std::vector<uint8_t>> embedded_asset_get(std::string_view key) const = 0;
  // Every entry in map order with its stored (compressed) bytes.
  virtual std::vector<std::pair<std::string_view, std::span<const uint8_t>>> embedded_asset_iter() const = 0;
  virtual std::vector<CspHash> embedded_asset_csp_hashes(std::string_view key) const = 0;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct AssetResponse {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::vector<uint8_t> body;
  const std::string* header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return &h.value;
    return nullptr;
  }
};

// Answers one request of a web view on the local page scheme. Reads only the address: the
// method, headers and body of a request never change the reply.
//
// The path after the 17-byte local origin is normalised (one trailing "/" dropped,
// percent-decoded, one leading "/" dropped, empty meaning "index.html") and looked up as
// p, p + ".html", p + "/index.html" and finally "/index.html". The reply carries
// `extra_headers`, then "Access-Control-Allow-Origin" with `window_origin`, then
// "Content-Type". When not even "/index.html" yields bytes, the reply is status 500 with the
// body "asset not found: " + p.
//
// Pure apart from log records; any thread, at the same time as other requests.
AssetResponse local_asset_response(std::string_view address, std::string_view window_origin,
                                   const AssetProvider& assets, std::span<const HttpHeader> extra_headers = {});

// The origin text of a start address: "null" for the scheme "data" and for an address that
// does not parse, else scheme "://" host, and ":" port when the address carries a port that
// is not its scheme's default. Pure; any thread.
std::string window_origin_of(std::string_view start_address);

// The content type that the local page origin serves for the normalised path `path` and the
// body `body` (file signature first, the extension table after it).
std::string_view asset_content_type(std::string_view path, std::span<const uint8_t> body);

// The file-signature detector: the type of the first signature that matches the leading
// bytes of `body`, or none. Knows images, fonts, archives, audio and video containers, and
// HTML, XML and shell-script text.
std::optional<std::string_view> sniff_content_type(std::span<const uint8_t> body);

}  // namespace orbit
