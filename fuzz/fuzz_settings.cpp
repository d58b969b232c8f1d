// The settings file: any text gives seven settings, and the file the program writes reads
// back as the same settings.
#include "fuzz.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const halvenor::DesktopSettings parsed = halvenor::parse_settings(fuzz::as_text(data, size));
  const std::string written = halvenor::serialize_settings(parsed);
  FUZZ_CHECK(halvenor::parse_settings(written) == parsed, "the written file reads back otherwise:\n%s",
             written.c_str());
  return 0;
}
