// One page served as the local origin's "/index.html", for tests that run a page of their
// own in the real window.
#pragma once

#include <string>
#include <vector>

#include "orbit/assets.h"

namespace halvenor::testing {

class PageAssets final : public orbit::AssetProvider {
 public:
  explicit PageAssets(std::string page) : m_page(std::move(page)) {}
  void embedded_asset_setup(orbit::App&) const override {}
  std::optional<std::vector<uint8_t>> embedded_asset_get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return std::vector<uint8_t>(m_page.begin(), m_page.end());
  }
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> embedded_asset_iter() const override { return {}; }
  std::vector<orbit::CspHash> embedded_asset_csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string m_page;
};

}  // namespace halvenor::testing
