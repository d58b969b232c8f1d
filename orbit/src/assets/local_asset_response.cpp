// The local page origin's request handler.
#include <cstdint>
#include <string>

#include "orbit/assets.h"
#include "orbit/log.h"
#include "orbit/url.h"
#include "orbit/utf8.h"

namespace orbit {

namespace {

constexpr std::string_view kTarget = "orbit::protocol";
constexpr std::string_view kIndexKey = "/index.html";
// Percent-decoding leaves a "%" that is not followed by two hex digits as it is; the decoded
// bytes are read as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string normalise_path(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = orbit::utf8_lossy(orbit::percent_decode(path));
  if (p.empty()) return "index.html";
  if (p.front() == '/') p.erase(0, 1);
  return p;
}

std::string key_of(std::string_view text) {
  if (text.starts_with('/')) return std::string(text);
  std::string key;
  key.reserve(text.size() + 1);
  key.push_back('/');
  key.append(text);
  return key;
}

// A header value may hold tabs and visible characters, never other control bytes or DEL.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

AssetResponse failure(std::string_view window_origin, std::string body) {
  AssetResponse response;
  response.status = 500;
  response.headers.push_back({"Content-Type", "text/plain"});
  response.headers.push_back({"Access-Control-Allow-Origin", std::string(window_origin)});
  response.body.assign(body.begin(), body.end());
  return response;
}

}  // namespace

AssetResponse local_asset_response(std::string_view address, std::string_view window_origin,
                                   const AssetProvider& assets, std::span<const HttpHeader> extra_headers) {
  std::string_view text = address.substr(0, address.find_first_of("?#"));
  std::string_view path = text.starts_with(kLocalOrigin) ? text.substr(kLocalOrigin.size()) : std::string_view();

  AssetResponse response;
  response.status = 200;
  response.headers.reserve(extra_headers.size() + 2);
  response.headers.assign(extra_headers.begin(), extra_headers.end());
  response.headers.push_back({"Access-Control-Allow-Origin", std::string(window_origin)});

  const std::string p = normalise_path(path);

  std::string key = key_of(p);
  auto bytes = assets.embedded_asset_get(key);
  if (!bytes) {
    log::debug(kTarget, "asset {} not found; fallback to {}.html", p, p);
    key = key_of(p + ".html");
    bytes = assets.embedded_asset_get(key);
  }
  if (!bytes) {
    log::debug(kTarget, "asset {}.html not found; fallback to {}/index.html", p, p);
    key = key_of(p + "/index.html");
    bytes = assets.embedded_asset_get(key);
  }
  if (!bytes) {
    log::debug(kTarget, "asset {}/index.html not found; fallback to index.html", p);
    key = std::string(kIndexKey);
    bytes = assets.embedded_asset_get(key);
  }
  if (!bytes) {
    log::error(kTarget, "asset not found: {}", p);
    return failure(window_origin, "asset not found: " + p);
  }

  if (key.ends_with(".html")) {
    std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // A page that is valid UTF-8, as every page of this program is, keeps its buffer.
    if (!orbit::is_valid_utf8(raw)) {
      std::string page = orbit::utf8_lossy(raw);
      bytes->assign(page.begin(), page.end());
    }
  }

  std::string_view type = asset_content_type(p, *bytes);
  if (!valid_header_value(type)) {
    log::error(kTarget, "asset {}: invalid header value", p);
    return failure(window_origin, "invalid header value");
  }
  response.headers.push_back({"Content-Type", std::string(type)});
  response.body = std::move(*bytes);
  return response;
}

}  // namespace orbit
