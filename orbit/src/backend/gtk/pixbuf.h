// Orbit images as GdkPixbufs. Main thread or any thread (GdkPixbuf is plain data).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "orbit/image.h"
#include "orbit/result.h"

namespace orbit::gtk {

// A new pixbuf holding a copy of the pixels, or null when the image is empty or its pixel
// buffer does not match its size.
GdkPixbuf* pixbuf_from_image(const Image& image);

// Writes the image as a PNG file.
Result<void> write_png(const Image& image, const std::string& path);

}  // namespace orbit::gtk
