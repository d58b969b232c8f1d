// The updater service: checks an update feed for a newer release, downloads its signed
// package, verifies it with minisign and replaces the application bundle with its content.
//
// What it implements:
// - the "updater" plug-in, which reads { "endpoints": [...], "pubkey": "..." } from the
//   plug-in configuration and registers the restart handler of App::restart();
// - UpdaterBuilder -> UpdateChecker -> check() -> Update -> download_and_install();
// - HTTPS through libsoup 3, the web view's HTTP stack, opened on first use; certificates and
//   host names are always checked against the system's trust store (SSL_CERT_FILE names
//   another one), and the desktop's proxy settings apply as they do to the web view.
// What it does not implement: periodic checks, proxy settings of its own, resumed downloads,
// delta updates.
//
// Threading: every type here is a value that one thread uses at a time. check(),
// download() and install() block on the network and the disk, so call them on a worker of
// the run time, never on the main thread. Callbacks run on the calling thread.
// Failure: every operation returns a Result whose error text is the one to log or show.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/json.h"
#include "orbit/result.h"
#include "orbit/semver.h"
#include "orbit/url.h"

namespace orbit {

class App;
class Plugin;

// The target of the service's own log records.
inline constexpr std::string_view kUpdaterLogTarget = "orbit_updater";
// The User-Agent of every request: the service's package name, "/", its version.
inline constexpr std::string_view kUpdaterProductToken = "orbit-updater/0.1.0";

// The plug-in configuration of "updater".
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file

  // Reads the configuration object. Every endpoint must be an absolute https URL.
  static Result<UpdaterConfig> from_json(const ordered_json& value);
};

// Network limits. A server that accepts no connection within `connect_timeout`, or that
// sends fewer than `low_speed_bytes` per second for `low_speed_time`, ends the request
// with an error instead of holding the worker for ever.
struct UpdaterTimeouts {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1;
};

// Size limits on what the feed's servers send. The manifest is a small JSON object. The
// package is held whole in memory until its signature has been checked, and its host is
// whatever the manifest names, so a broken or hostile host must not be able to grow that
// memory without end: 1 GiB holds an application bundle many times over and is still
// memory that a desktop computer can spare for the moment of an update.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;
struct UpdaterLimits {
  uint64_t manifest_bytes = kMaxManifestBytes;
  uint64_t package_bytes = kMaxPackageBytes;
};

// Runs one shell command with administrator rights (Backend::run_privileged for the real
// program, a stand-in in tests). Must block until the command has ended.
using PrivilegedRunner = std::function<Result<void>(const std::string& shell_command)>;

// Called for every received chunk of the package: its own length and the total length
// when the server announced one.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<uint64_t> content_length)>;
using DownloadFinishedCallback = std::function<void()>;

namespace updater_detail {
struct Settings;
}

// A release newer than the running one, as found by UpdateChecker::check().
class Update {
 public:
  std::string version;          // the release's semantic version, written out
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as the feed wrote it
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  std::string target;     // the platform key whose entry was used, "" for the top-level one

  // Downloads the package into memory (Accept "application/octet-stream"). `on_chunk` runs
  // once per received chunk, `on_finished` once when the body has ended. A package longer
  // than the package limit fails the download: at once when its announced length says so,
  // else as soon as the limit is passed.
  Result<std::vector<uint8_t>> download(const ChunkCallback& on_chunk = {},
                                        const DownloadFinishedCallback& on_finished = {}) const;
  // Verifies `package` against the configured public key and this update's signature, and
  // only then replaces the installation path with the package's content.
  Result<void> install(std::span<const uint8_t> package) const;
  Result<void> download_and_install(const ChunkCallback& on_chunk = {},
                                    const DownloadFinishedCallback& on_finished = {}) const;

  const std::filesystem::path& installation_path() const;

 private:
  friend class UpdateChecker;
  std::shared_ptr<const updater_detail::Settings> m_settings;
};

// A configured checker: the endpoints in effect, the running version and the installation
// path. Cheap to copy.
class UpdateChecker {
 public:
  // Asks each endpoint in order. No value: the running version is the newest. A manifest
  // longer than the manifest limit fails that endpoint's request.
  Result<std::optional<Update>> check() const;

  const std::vector<Url>& endpoints() const;
  const std::filesystem::path& installation_path() const;

 private:
  friend class UpdaterBuilder;
  explicit UpdateChecker(std::shared_ptr<const updater_detail::Settings> settings)
      : m_settings(std::move(settings)) {}
  std::shared_ptr<const updater_detail::Settings> m_settings;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, SemVer current_version);

  // Replaces the endpoint list. Fails, leaving the list as it was, when an endpoint does
  // not use https.
  Result<void> endpoints(std::vector<Url> endpoints);
  // The running executable; the installation path is the bundle that holds it.
  UpdaterBuilder& executable_path(std::filesystem::path path);
  // Where the temporary folders of an installation go (default: TMPDIR or /tmp).
  UpdaterBuilder& temp_dir(std::filesystem::path path);
  UpdaterBuilder& privileged_runner(PrivilegedRunner runner);
  UpdaterBuilder& timeouts(UpdaterTimeouts timeouts);
  UpdaterBuilder& limits(UpdaterLimits limits);
  // The names of the platform entry lookup and of the placeholders.
  UpdaterBuilder& target(std::string os, std::string arch, std::string installer);

  // Fails with "Updater does not have any endpoints set." or "Failed to determine updater
  // package extract path.".
  Result<UpdateChecker> build() const;

 private:
  UpdaterConfig m_config;
  SemVer m_current_version;
  std::optional<std::vector<Url>> m_endpoints;  // none: the configured ones
  std::optional<std::filesystem::path> m_executable;
  std::optional<std::filesystem::path> m_temp_dir;
  PrivilegedRunner m_runner;
  UpdaterTimeouts m_timeouts;
  UpdaterLimits m_limits;
  std::string m_os = "darwin", m_arch = "x86_64", m_installer = "app";
};

// Options of the plug-in. The defaults are the real program's; tests replace the
// executable (to stand inside a fake bundle), the privileged runner and the time-outs.
struct UpdaterServiceOptions {
  std::optional<std::filesystem::path> executable_path;
  PrivilegedRunner privileged_runner;  // default: the backend's run_privileged
  UpdaterTimeouts timeouts;
  // Arguments that the restart hands to the new process; default: this run's arguments
  // without the program path.
  std::optional<std::vector<std::string>> restart_arguments;
};

// The plug-in named "updater". Its set-up fails when the configuration is missing or bad.
std::unique_ptr<Plugin> updater_service(UpdaterServiceOptions options = {});

// A builder from the registered "updater" plug-in: its configuration, the package version,
// the running executable, the application's temporary folder and its backend's privileged
// runner. Fails when the plug-in is not registered. Any thread.
Result<UpdaterBuilder> updater_builder(const App& app);

}  // namespace orbit
