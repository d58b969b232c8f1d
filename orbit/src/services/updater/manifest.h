// The update feed's side of the protocol as pure functions: the request address, the
// manifest and the choice of its platform entry. No I/O; any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/json.h"
#include "orbit/result.h"
#include "orbit/semver.h"

namespace orbit::updater_detail {

// Where and how one release is published for one platform.
struct ReleaseEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present when the manifest has `platforms`; then the top-level entry is ignored.
  std::optional<std::map<std::string, ReleaseEntry>> platforms;
  std::optional<ReleaseEntry> top_level;
};

// The values that replace the placeholders of an endpoint address.
struct PlaceholderValues {
  std::string_view current_version;
  std::string_view target;
  std::string_view arch;
  std::string_view bundle_type;
};

// Percent-encodes control characters, bytes outside ASCII and "+".
std::string percent_encode_version(std::string_view version);

// Replaces first the percent-encoded placeholders ("%7B%7Bcurrent_version%7D%7D", ...) and
// then the plain ones ("{{current_version}}", ...). The version is percent-encoded.
std::string substitute_placeholders(std::string_view address, const PlaceholderValues& values);

// True when `text` is an RFC 3339 date and time ("1985-04-12T23:20:50.52Z").
bool is_rfc3339(std::string_view text);

// Reads the feed's JSON object. The error text is the reason the manifest is invalid.
Result<Manifest> read_manifest(const json& value);

// The platform keys looked up, in order: "<os>-<arch>-<installer>", then "<os>-<arch>".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view installer);

// The entry to install: the first of `keys` present in `platforms`, or the top-level
// entry when the manifest has no `platforms`. `chosen_key` receives the key used.
Result<ReleaseEntry> choose_platform(const Manifest& manifest, std::span<const std::string> keys,
                                     std::string* chosen_key = nullptr);

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long code);

}  // namespace orbit::updater_detail
