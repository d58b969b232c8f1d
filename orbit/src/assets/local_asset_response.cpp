// The local page origin's request handler.
#include <cstdint>
#include <cstring>
#include <string>

#include "orbit/assets.h"
#include "orbit/log.h"

namespace orbit {

namespace {

constexpr std::string_view kTarget = "orbit::protocol";
constexpr std::string_view kIndexKey = "/index.html";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one;
// `*bad` is then the length of the maximal subpart to replace with one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = b(i);
  if (lead < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) {
      *bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The length of the longest well-formed UTF-8 prefix of `s`.
size_t valid_utf8_prefix(std::string_view s) {
  size_t i = 0;
  size_t bad = 0;
  while (i < s.size()) {
    // Pages are mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Reads bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (one per maximal
// subpart, as the Unicode standard recommends). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view s) {
  size_t i = valid_utf8_prefix(s);
  if (i == s.size()) return std::string(s);
  size_t bad = 0;
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" that is not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string normalise_path(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = utf8_lossy(percent_decode(path));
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
    if (valid_utf8_prefix(raw) != raw.size()) {
      std::string page = utf8_lossy(raw);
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
