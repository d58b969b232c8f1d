/*
 * Wraps an Image's packed RGBA bytes in a new GdkPixbuf after checking them against the image's
 * size, and saves such a pixbuf as PNG; write_png turns a null from pixbuf_from_image into its
 * error.
 */
#include "pixbuf.h"

namespace orbit::gtk {

GdkPixbuf* pixbuf_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) return nullptr;
  // Four bytes a pixel and no row padding; at the 16384 cap this is 1073741824, which size_t holds
  // without overflow.
  size_t expected = size_t{image.width} * image.height * 4;
  if (image.rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  // The pixbuf holds its own reference to the bytes, so dropping ours here does not free the
  // pixels.
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<void> write_png(const Image& image, const std::string& path) {
  GdkPixbuf* pixbuf = pixbuf_from_image(image);
  if (!pixbuf) return Error("the icon has no pixels or its pixels do not match its size");
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Error("cannot write the icon: " + text);
  }
  return {};
}

}  // namespace orbit::gtk
