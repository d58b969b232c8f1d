// PNG decoding: damaged data is refused with "invalid PNG: ", and a decoded picture has
// exactly width x height RGBA pixels within the size limit.
#include "fuzz.h"
#include "orbit/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = orbit::decode_png({data, size});
  if (!image) {
    FUZZ_CHECK(image.error().text().starts_with("invalid PNG: "), "%s", image.error().text().c_str());
    return 0;
  }
  FUZZ_CHECK(image->width > 0 && image->height > 0 && image->width <= 8192 && image->height <= 8192,
             "%ux%u", image->width, image->height);
  FUZZ_CHECK(image->rgba.size() == size_t{image->width} * image->height * 4, "%zu bytes for %ux%u",
             image->rgba.size(), image->width, image->height);
  return 0;
}
