// The image plug-in: straight RGBA pictures that pages make from raw pixels, from PNG or ICO
// bytes or from a file, and hold as resources; and the reading of an image argument, which
// the menu and tray plug-ins share. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "orbit/image.h"
#include "resources.h"

namespace orbit {

class ImageResource final : public Resource {
 public:
  explicit ImageResource(Image image) : m_image(std::move(image)) {}
  std::string_view what() const override { return "an image"; }
  const Image& image() const { return m_image; }

 private:
  Image m_image;
};

// The largest image file that from_path and image arguments read.
inline constexpr size_t kMaxImageFileBytes = 16 * 1024 * 1024;

// Reads a picture file: a regular file of at most kMaxImageFileBytes, PNG or ICO.
Result<Image> load_image_file(const std::string& path);

// Reads the optional image argument `key`: the handle of an image of this web view, the
// bytes of a PNG or ICO file (an array of numbers) or the path of one. Null or missing: none.
Result<std::optional<Image>> read_image_arg(const CommandArgs& args, std::string_view key, const ResourceTable& table,
                                            const std::string& webview);

std::unique_ptr<Plugin> make_image_plugin(std::shared_ptr<ResourceTable> table);

}  // namespace orbit
