// The one page that a benchmark's web view shows: served at the root of the local page
// origin, with "@NAME@" placeholders of its text filled in by the benchmark.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbit/assets.h"

namespace bench {

// Replaces every `token` of `page` with `value`.
inline void fill(std::string& page, std::string_view token, int value) {
  for (size_t at = page.find(token); at != std::string::npos; at = page.find(token, at))
    page.replace(at, token.size(), std::to_string(value));
}

class PageAssets final : public orbit::AssetProvider {
 public:
  explicit PageAssets(std::string page) : m_page(page.begin(), page.end()) {}
  void embedded_asset_setup(orbit::App&) const override {}
  std::optional<std::vector<uint8_t>> embedded_asset_get(std::string_view key) const override {
    if (key == "/index.html") return m_page;
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> embedded_asset_iter() const override {
    return {};
  }
  std::vector<orbit::CspHash> embedded_asset_csp_hashes(std::string_view) const override { return {}; }

 private:
  std::vector<uint8_t> m_page;
};

}  // namespace bench
