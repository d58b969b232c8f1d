#include "context/assets.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "orbit/embedded_assets.h"

// Defined in the source that embed_assets writes when the program is built.
namespace halvenor::embedded {
extern const std::size_t kAssetCount;
extern const std::string_view kAssetKeys[];
extern const std::span<const std::uint8_t> kAssetStored[];
extern const std::uint8_t kWindowIconRgba[4096];
extern const std::span<const std::uint8_t> kTrayIconPng;
}  // namespace halvenor::embedded

namespace halvenor {

namespace {

constexpr uint32_t kWindowIconSide = 32;

// The provider's table. Built once, on first use, and never destroyed, so that the provider
// may be used until the very end of the process.
std::span<const orbit::EmbeddedAsset> asset_table() {
  static const auto* table = [] {
    auto* entries = new std::vector<orbit::EmbeddedAsset>();
    for (std::size_t i = 0; i < embedded::kAssetCount; ++i)
      entries->push_back({embedded::kAssetKeys[i], embedded::kAssetStored[i]});
    return entries;
  }();
  return *table;
}

}  // namespace

std::shared_ptr<const orbit::AssetProvider> make_asset_provider() {
  return std::make_shared<const orbit::EmbeddedAssets>(asset_table());
}

orbit::Image default_window_icon() {
  orbit::Image icon;
  icon.rgba.assign(std::begin(embedded::kWindowIconRgba), std::end(embedded::kWindowIconRgba));
  icon.width = kWindowIconSide;
  icon.height = kWindowIconSide;
  return icon;
}

std::span<const uint8_t> tray_icon_png() { return embedded::kTrayIconPng; }

}  // namespace halvenor
