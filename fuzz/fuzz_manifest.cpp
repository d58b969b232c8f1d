// The update feed: any JSON body is read as a manifest or refused with a reason; a manifest
// read gives a platform entry or a reason; the updater configuration reader and the date
// check take any value.
#include "fuzz.h"
#include "manifest.h"
#include "orbit/services/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace u = orbit::updater_detail;
  (void)u::is_rfc3339(fuzz::as_text(data, size));
  orbit::json value = orbit::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  auto manifest = u::read_manifest(value);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().text().empty(), "a refused manifest without a reason");
  } else {
    if (manifest->pub_date) FUZZ_CHECK(u::is_rfc3339(*manifest->pub_date), "an accepted pub_date is no date");
    const auto keys = u::platform_keys("linux", "x86_64", "tar");
    std::string chosen;
    auto entry = u::choose_platform(*manifest, keys, &chosen);
    if (!entry) FUZZ_CHECK(!entry.error().text().empty(), "no entry and no reason");
    (void)orbit::SemVer::parse(manifest->version.to_string());
  }

  orbit::ordered_json ordered = orbit::ordered_json::parse(data, data + size, nullptr, false);
  auto config = orbit::UpdaterConfig::from_json(ordered);
  if (config)
    for (const auto& endpoint : config->endpoints) FUZZ_CHECK(endpoint.starts_with("https:"), "a plain endpoint");
  return 0;
}
