/*
 * Serves the image plug-in's commands and reads image arguments for other plug-ins. new,
 * from_bytes and from_path build an Image from raw RGBA pixels, encoded bytes or a file, store it
 * in the shared ResourceTable under the calling window label, and answer its handle; rgba and size
 * look that handle up again. load_image_file reads a bounded regular file and decodes it, and
 * read_image_arg accepts a handle, a path or bytes for one optional argument.
 */
#include "image_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbit {

namespace {

// Checks that both sides are nonzero and within kMaxImageSide, and that the buffer holds exactly
// four bytes a pixel: a 2x3 image needs 2*3*4 = 24 bytes.
Result<Image> image_from_pixels(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return Error("an image needs a width and a height of at least 1");
  if (width > kMaxImageSide || height > kMaxImageSide)
    return Error(orbit::format("unsupported image size {}x{}: at most {} pixels a side", width, height, kMaxImageSide));
  // The product is formed in size_t, so two large 32-bit sides are not multiplied in 32 bits.
  const size_t expected = size_t{width} * height * 4;
  if (rgba.size() != expected)
    return Error(orbit::format("an image of {}x{} needs {} bytes of RGBA pixels, not {}", width, height, expected,
                               rgba.size()));
  Image image;
  image.rgba = std::move(rgba);
  image.width = width;
  image.height = height;
  return image;
}

class ImagePlugin final : public Plugin {
 public:
  explicit ImagePlugin(std::shared_ptr<ResourceTable> table) : m_table(std::move(table)) {}
  std::string_view name() const override { return "image"; }

  bool on_command(App&, const Invocation& call) override {
    const std::string& c = call.command();
    // Any other command is left unclaimed by returning false.
    if (c != "new" && c != "from_bytes" && c != "from_path" && c != "rgba" && c != "size") return false;
    reply_with(call, run(call, c));
    return true;
  }

 private:
  // Images are filed under the call's window label, so a handle resolves again only for calls that
  // carry the same label.
  Result<json> run(const Invocation& call, std::string_view c) {
    CommandArgs args(call);
    const std::string& webview = call.window_label();
    // keep stores the image and answers its handle as the command's result.
    auto keep = [&](Image image) { return json(m_table->add(webview, std::make_shared<ImageResource>(std::move(image)))); };
    if (c == "new") {
      ORBIT_TRY(std::vector<uint8_t> rgba, args.get<std::vector<uint8_t>>("rgba"));
      ORBIT_TRY(uint32_t width, args.get<uint32_t>("width"));
      ORBIT_TRY(uint32_t height, args.get<uint32_t>("height"));
      ORBIT_TRY(Image image, image_from_pixels(std::move(rgba), width, height));
      return keep(std::move(image));
    }
    if (c == "from_bytes") {
      ORBIT_TRY(std::vector<uint8_t> bytes, args.get<std::vector<uint8_t>>("bytes"));
      ORBIT_TRY(Image image, decode_image(bytes));
      return keep(std::move(image));
    }
    if (c == "from_path") {
      ORBIT_TRY(std::string path, args.get<std::string>("path"));
      ORBIT_TRY(Image image, load_image_file(path));
      return keep(std::move(image));
    }
    // Only rgba and size reach this point, and both need the handle of a stored image.
    ORBIT_TRY(Rid rid, read_rid(args));
    ORBIT_TRY(std::shared_ptr<ImageResource> held, m_table->get<ImageResource>(webview, rid, "an image"));
    if (c == "size") return json{{"width", held->image().width}, {"height", held->image().height}};
    return json(held->image().rgba);
  }

  std::shared_ptr<ResourceTable> m_table;
};

}  // namespace

Result<Image> load_image_file(const std::string& path) {
  auto fail = [&](std::string_view why) { return Error(orbit::format("cannot read the image {}: {}", path, why)); };
  if (path.empty()) return fail("the path is empty");
  // Opened without waiting, so that a named pipe or a device cannot hold the main thread;
  // only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Every later failure closes the descriptor before answering.
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // The size is checked before allocating, so no more than kMaxImageFileBytes are read into
  // memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxImageFileBytes) {
    ::close(fd);
    return fail(orbit::format("larger than {} bytes", kMaxImageFileBytes));
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Reads until the buffer is full and retries reads interrupted by a signal; an error or end of
  // file stops early.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat is decoded from the bytes actually read.
  data.resize(got);
  return decode_image(data);
}

Result<std::optional<Image>> read_image_arg(const CommandArgs& args, std::string_view key, const ResourceTable& table,
                                            const std::string& webview) {
  // Null or missing gives no image; otherwise the JSON type chooses the form.
  ORBIT_TRY(std::optional<json> value, args.get<std::optional<json>>(key));
  if (!value) return std::optional<Image>();
  if (value->is_number_unsigned()) {
    ORBIT_TRY(Rid rid, args.get<Rid>(key));
    ORBIT_TRY(std::shared_ptr<ImageResource> held, table.get<ImageResource>(webview, rid, "an image"));
    // The image is copied out of the stored resource, which stays in the table.
    return std::optional<Image>(held->image());
  }
  if (value->is_string()) {
    ORBIT_TRY(Image image, load_image_file(value->get<std::string>()));
    return std::optional<Image>(std::move(image));
  }
  if (value->is_array()) {
    // An array is taken as the bytes of an encoded file.
    ORBIT_TRY(std::vector<uint8_t> bytes, args.get<std::vector<uint8_t>>(key));
    ORBIT_TRY(Image image, decode_image(bytes));
    return std::optional<Image>(std::move(image));
  }
  // Any other type is refused, and the error names the three accepted forms.
  return args.wrap(key, args::invalid_type(*value, "an image handle, bytes or a path").text());
}

std::unique_ptr<Plugin> make_image_plugin(std::shared_ptr<ResourceTable> table) {
  return std::make_unique<ImagePlugin>(std::move(table));
}

}  // namespace orbit
