/*
 * Builds an update checker from configuration, asks its endpoints for a release manifest, and
 * downloads and installs the package that manifest names. UpdaterBuilder gathers endpoints, paths,
 * timeouts, limits and target, and build() freezes them into one shared Settings held by the
 * UpdateChecker and by every Update that check() returns. check() tries the endpoints in order
 * until one gives a usable answer. Update's download() and install() refuse an update without
 * Settings, so only updates from check() can proceed. install() verifies the minisign signature
 * over the very bytes it then extracts.
 */
#include "orbit/services/updater.h"

#include "http.h"
#include "install.h"
#include "manifest.h"
#include "orbit/app.h"
#include "orbit/format.h"
#include "orbit/log.h"
#include "orbit/minisign.h"
#include "orbit/paths.h"
#include "orbit/restart.h"

namespace orbit {

namespace fs = std::filesystem;

namespace updater_detail {

// Everything a checker and the updates it finds need; shared, read-only once built.
struct Settings {
  std::string pubkey;
  std::vector<Url> endpoints;
  SemVer current_version;
  fs::path installation_path;
  fs::path temp_dir;
  PrivilegedRunner privileged_runner;
  UpdaterTimeouts timeouts;
  UpdaterLimits limits;
  std::string os, arch, installer;
};

}  // namespace updater_detail

namespace {

constexpr const char* kInsecureEndpoint = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
constexpr const char* kNoExtractPath = "Failed to determine updater package extract path.";
constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// The scheme must equal "https" exactly. An empty list passes, so build() checks for emptiness
// itself.
Result<void> require_https(const std::vector<Url>& endpoints) {
  for (const auto& endpoint : endpoints)
    if (endpoint.scheme() != "https") return make_error(kInsecureEndpoint);
  return {};
}

// The first unparsable text ends with its error; the https rule is checked only once every text
// has parsed.
Result<std::vector<Url>> parse_endpoints(const std::vector<std::string>& texts) {
  std::vector<Url> endpoints;
  for (const auto& text : texts) {
    auto url = Url::parse(text);
    if (!url) return make_error(format("invalid updater endpoint: {}", url.error().text()));
    endpoints.push_back(std::move(*url));
  }
  ORBIT_TRY_VOID(require_https(endpoints));
  return endpoints;
}

}  // namespace

// `endpoints` may be absent, giving an empty list, but `pubkey` is required. A single non-string
// element rejects the whole array.
Result<UpdaterConfig> UpdaterConfig::from_json(const ordered_json& value) {
  if (!value.is_object()) return make_error("the updater configuration must be an object");
  UpdaterConfig config;
  if (auto it = value.find("endpoints"); it != value.end()) {
    if (!it->is_array()) return make_error("the updater configuration's `endpoints` must be an array of texts");
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string()) return make_error("the updater configuration's `endpoints` must be an array of texts");
      config.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  auto key = value.find("pubkey");
  if (key == value.end() || !key->is_string()) return make_error("the updater configuration has no `pubkey` text");
  config.pubkey = key->get<std::string>();
  // The parsed endpoints are only checked here and then dropped; the config keeps the texts, and
  // build() parses them again.
  ORBIT_TRY_VOID(parse_endpoints(config.endpoints));
  return config;
}

// ---- Builder --------------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, SemVer current_version)
    : m_config(std::move(config)), m_current_version(std::move(current_version)) {}

// A non-https list is rejected and any list set earlier is kept. A list set here replaces the
// config's endpoints in build().
Result<void> UpdaterBuilder::endpoints(std::vector<Url> endpoints) {
  ORBIT_TRY_VOID(require_https(endpoints));
  m_endpoints = std::move(endpoints);
  return {};
}

UpdaterBuilder& UpdaterBuilder::executable_path(fs::path path) {
  m_executable = std::move(path);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::temp_dir(fs::path path) {
  m_temp_dir = std::move(path);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::privileged_runner(PrivilegedRunner runner) {
  m_runner = std::move(runner);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeouts(UpdaterTimeouts timeouts) {
  m_timeouts = timeouts;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::limits(UpdaterLimits limits) {
  m_limits = limits;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string os, std::string arch, std::string installer) {
  m_os = std::move(os);
  m_arch = std::move(arch);
  m_installer = std::move(installer);
  return *this;
}

Result<UpdateChecker> UpdaterBuilder::build() const {
  auto settings = std::make_shared<updater_detail::Settings>();
  // Endpoints set on the builder win over those of the config.
  if (m_endpoints) {
    settings->endpoints = *m_endpoints;
  } else {
    ORBIT_TRY(settings->endpoints, parse_endpoints(m_config.endpoints));
  }
  if (settings->endpoints.empty()) return make_error(kNoEndpoints);

  std::optional<fs::path> executable = m_executable;
  if (!executable) {
    if (auto exe = current_executable()) executable = std::move(*exe);
  }
  // The installation path is the bundle holding the executable: the one given, else the running
  // one. If either cannot be found, build() fails with kNoExtractPath.
  auto bundle = executable ? bundle_of_executable(*executable) : std::nullopt;
  if (!bundle) return make_error(kNoExtractPath);

  settings->installation_path = std::move(*bundle);
  if (m_temp_dir) {
    settings->temp_dir = *m_temp_dir;
  } else {
    std::error_code ec;
    // The error_code overload makes a failure fall back to /tmp rather than throw.
    settings->temp_dir = fs::temp_directory_path(ec);
    if (ec) settings->temp_dir = "/tmp";
  }
  settings->pubkey = m_config.pubkey;
  settings->current_version = m_current_version;
  settings->privileged_runner = m_runner;
  settings->timeouts = m_timeouts;
  settings->limits = m_limits;
  settings->os = m_os;
  settings->arch = m_arch;
  settings->installer = m_installer;
  return UpdateChecker(std::move(settings));
}

// ---- Check ----------------------------------------------------------------------------

const std::vector<Url>& UpdateChecker::endpoints() const { return m_settings->endpoints; }
const fs::path& UpdateChecker::installation_path() const { return m_settings->installation_path; }

Result<std::optional<Update>> UpdateChecker::check() const {
  using namespace updater_detail;
  const Settings& s = *m_settings;
  std::string current = s.current_version.to_string();
  std::optional<Error> last_error;
  std::optional<Manifest> manifest;

  for (const auto& endpoint : s.endpoints) {
    HttpRequest request;
    // The placeholders get the current version, os, arch and installer of the Settings.
    request.url = substitute_placeholders(endpoint.href(), {current, s.os, s.arch, s.installer});
    request.accept = "application/json";
    request.timeouts = s.timeouts;
    // Only a successful answer's body is read: the others are not looked at.
    request.body_only_on_success = true;
    request.max_body_bytes = s.limits.manifest_bytes;
    request.body_name = "update response";
    auto response = http_get(request);
    // A transport failure is logged and remembered, and the next endpoint is tried.
    if (!response) {
      log::error(kUpdaterLogTarget, "failed to check for updates: {}", response.error().text());
      last_error = response.error();
      continue;
    }
    // 204 means no update and ends the check at once, without asking the remaining endpoints.
    if (response->status == 204) return std::optional<Update>{};
    // A failing status is logged and skipped but not remembered, so if all endpoints answer 500
    // the result is kNoValidRelease.
    if (response->status < 200 || response->status > 299) {
      log::error(kUpdaterLogTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    json body;
    try {
      body = json::parse(response->body.begin(), response->body.end());
    } catch (const std::exception& e) {
      // A body that is not JSON ends the whole check; later endpoints are not tried.
      return make_error(format("error decoding response body: {}", e.what()));
    }
    auto read = read_manifest(body);
    if (!read) {
      log::error(kUpdaterLogTarget, "failed to deserialize update response: {}", read.error().text());
      last_error = read.error();
      continue;
    }
    manifest = std::move(*read);
    break;
  }

  // With no manifest, the last transport or manifest error is returned, else kNoValidRelease.
  if (!manifest) {
    if (last_error) return *last_error;
    return make_error(kNoValidRelease);
  }
  // Only a strictly newer version is an update: current 1.2.0 against manifest 1.2.0 gives none.
  if (!(manifest->version > s.current_version)) return std::optional<Update>{};

  auto keys = platform_keys(s.os, s.arch, s.installer);
  Update update;
  // choose_platform picks the entry for the platform keys and fills update.target; a failure is
  // returned as the check's error.
  ORBIT_TRY(auto entry, choose_platform(*manifest, keys, &update.target));
  update.version = manifest->version.to_string();
  update.current_version = current;
  update.notes = manifest->notes;
  update.pub_date = manifest->pub_date;
  update.download_url = std::move(entry.url);
  update.signature = std::move(entry.signature);
  // Sharing the Settings lets download() and install() use the same timeouts, limits, key and
  // paths as the check.
  update.m_settings = m_settings;
  return std::optional<Update>(std::move(update));
}

// ---- Download and installation --------------------------------------------------------

const fs::path& Update::installation_path() const { return m_settings->installation_path; }

Result<std::vector<uint8_t>> Update::download(const ChunkCallback& on_chunk,
                                              const DownloadFinishedCallback& on_finished) const {
  using namespace updater_detail;
  if (!m_settings) return make_error("this update was not found by an update check");
  HttpRequest request;
  request.url = download_url;
  request.accept = "application/octet-stream";
  request.timeouts = m_settings->timeouts;
  request.body_only_on_success = true;
  // The package is capped by limits.package_bytes, and a failing status's body is not read.
  request.max_body_bytes = m_settings->limits.package_bytes;
  request.body_name = "package";
  if (on_chunk)
    request.on_chunk = [&on_chunk](std::span<const uint8_t> chunk, std::optional<uint64_t> total) {
      on_chunk(chunk.size(), total);
    };
  ORBIT_TRY(HttpResponse response, http_get(request));
  if (response.status < 200 || response.status > 299)
    return make_error(format("Download request failed with status: {}", status_text(response.status)));
  // on_finished runs only after a successful status, and before any verification.
  if (on_finished) on_finished();
  return std::move(response.body);
}

Result<void> Update::install(std::span<const uint8_t> package) const {
  using namespace updater_detail;
  if (!m_settings) return make_error("this update was not found by an update check");
  // The very bytes that are verified are the ones extracted: nothing is read twice.
  ORBIT_TRY_VOID(verify_minisign(package, m_settings->pubkey, signature));
  InstallPlan plan{m_settings->installation_path, m_settings->temp_dir, m_settings->privileged_runner, {}, {}};
  return install_package(package, plan);
}

Result<void> Update::download_and_install(const ChunkCallback& on_chunk,
                                          const DownloadFinishedCallback& on_finished) const {
  // Any error from the download or the installation is returned; the package is held in memory
  // between the two.
  ORBIT_TRY(std::vector<uint8_t> package, download(on_chunk, on_finished));
  return install(package);
}

}  // namespace orbit
