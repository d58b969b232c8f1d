// Halvenor's embedded assets, compiled into the program when it is built: the boot page
// "/index.html" and the logo "/logo.png" (one Brotli stream each), the 32 x 32 default
// window icon (decoded from icons/32x32.png to straight RGBA) and the menu-bar glyph as PNG.
//
// Every function returns views of, or objects over, constant data of the executable; all
// may be called from any thread and none can fail.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "orbit/assets.h"
#include "orbit/image.h"

namespace halvenor {

// A provider over the two embedded assets, in map order: "/index.html", "/logo.png".
std::shared_ptr<const orbit::AssetProvider> make_asset_provider();

// The default window icon: 32 x 32, 4,096 bytes of straight RGBA.
orbit::Image default_window_icon();

// The menu-bar icon: a 44 x 44 RGBA PNG file, meant to be shown as a template image.
std::span<const uint8_t> tray_icon_png();

}  // namespace halvenor
