/*
 * Tests the shell updater against a local HTTPS server. The covered cases are the endpoint
 * override from the environment, up-to-date and failed checks, announced and attempted installs,
 * download progress, running outside a bundle, the hand-over socket's closing order, and a full
 * install with restart. A global environment creates one CA and signing key for the whole binary,
 * points SSL_CERT_FILE at the CA and clears proxy variables. It also installs a log sink that
 * appends every record to a shared, mutex-guarded list. Each test gets a fresh home and TMPDIR
 * with a fake bundle, then calls start() to launch a headless harness with the notification and
 * updater plugins. Tests script the server with the feed helpers, call the check functions, and
 * compare captured lines, request counts, notifications and the installed script.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "context/app_context.h"
#include "context/assets.h"
#include "headless_backend.h"
#include "orbit/log.h"
#include "orbit/services/notification.h"
#include "orbit/services/single_instance.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbit::log::Level;
using orbit::testing::HttpsServer;
using orbit::testing::TempDir;
using orbit::testing::TestRequest;
using orbit::testing::TestResponse;

// Target under which the updater's own records appear; lines() filters by it unless told
// otherwise.
constexpr const char* kTarget = "halvenor_desktop_lib::updater";

// One captured log record; the defaulted == lets whole vectors of records be compared with
// EXPECT_EQ.
struct Line {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Lets gtest print a mismatching record as "<level> [target] message".
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << orbit::log::level_name(line.level) << " [" << line.target << "] " << line.message;
}

// Made once for the binary: the trusted CA and the update key.
struct Shared {
  TempDir dir;
  // Written into dir, so dir must stay declared above it: members are initialized in declaration
  // order.
  orbit::testing::TestCertificates certificates = orbit::testing::make_test_certificates(dir.path());
  orbit::testing::MinisignKey key = orbit::testing::make_minisign_key(dir.path());
  // Guards lines, which the log sink may append to from worker threads while a test reads or
  // clears it.
  std::mutex mutex;
  std::vector<Line> lines;
};
// Created in Environment::SetUp and deleted in TearDown; fixture members such as server read it
// when constructed, so every test runs while it is set.
Shared* shared = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    shared = new Shared();
    ::setenv("SSL_CERT_FILE", shared->certificates.ca.c_str(), 1);
    // With no proxy variables, requests to the local server go direct.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    // Debug level is needed so the per-chunk progress records reach the list.
    orbit::log::install(
        [](Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(shared->mutex);
          shared->lines.push_back({level, std::string(target), std::string(message)});
        },
        Level::Debug);
  }
  void TearDown() override {
    // The sink is removed before shared is deleted; in the other order a late record would write
    // into freed memory.
    orbit::log::uninstall();
    delete shared;
  }
};
// Registered during static initialization so gtest runs it around all tests; gtest owns the
// environment object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

class ShellUpdaterTest : public ::testing::Test {
 protected:
  // The override is cleared so the configured endpoint is used unless a test sets it; HOME moves
  // into the per-test directory.
  void SetUp() override {
    ::unsetenv("HALVENOR_UPDATER_URL");
    ::setenv("HOME", dir.path().c_str(), 1);
    // The outer TMPDIR is remembered so TearDown can put it back or unset it.
    if (const char* tmpdir = std::getenv("TMPDIR")) m_tmpdir = tmpdir;
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    // Created because TMPDIR now points here.
    fs::create_directories(dir.path() / "tmp");
    {
      std::lock_guard lock(shared->mutex);
      // Each test sees only the records it caused.
      shared->lines.clear();
    }
    bundle = dir.path() / "Applications" / "Halvenor.app";
    // The fake bundle's executable prints "old"; installed_script() compares against this text to
    // show nothing was replaced.
    orbit::testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\necho old\n");
  }
  void TearDown() override {
    // The application and its workers stop before the environment is restored.
    harness.reset();
    ::unsetenv("HALVENOR_UPDATER_URL");
    if (m_tmpdir)
      ::setenv("TMPDIR", m_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  void start(fs::path executable = {}) {
    // An empty path means the bundle's executable; a path outside any bundle exercises the failing
    // extract-path case.
    if (executable.empty()) executable = bundle / "Contents" / "MacOS" / "halvenor";
    auto context = halvenor::build_app_context(halvenor::make_asset_provider());
    ASSERT_TRUE(context) << context.error().text();
    // Points the updater at the server's /desktop/latest.json, which tests fill through feed or
    // feed_release.
    context->config.plugins["updater"]["endpoints"] = orbit::ordered_json::array({server.url("/desktop/latest.json")});
    // Matches the key publish_package signs with, so only a package signed by it can verify.
    context->config.plugins["updater"]["pubkey"] = shared->key.public_key_base64;
    orbit::UpdaterServiceOptions options;
    options.executable_path = executable;
    // Short timeouts keep a stalled transfer from holding a test for long.
    options.timeouts.connect_timeout = 5s;
    options.timeouts.low_speed_time = std::chrono::seconds(2);
    // "two words" checks that an argument containing a space reaches the restarted program as one
    // argument; the last test expects "--hidden\ntwo words\n".
    options.restart_arguments = std::vector<std::string>{"--hidden", "two words"};
    // The builder lambda holds its own copy of options.
    auto started = orbit::headless::Harness::start(
        [options](orbit::Builder& b) {
          b.plugin(orbit::notification_service());
          b.plugin(orbit::updater_service(options));
        },
        std::move(*context));
    ASSERT_TRUE(started) << started.error().text();
    harness = std::move(*started);
  }

  // Each request to path is answered with a copy of response, whatever the request.
  void feed(const std::string& path, TestResponse response) {
    server.route(path, [response](const TestRequest&) { return response; });
  }
  // Serves release JSON such as
  // {"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"<server>/pkg.tar.gz","signature":"sig"}}}.
  void feed_release(const std::string& version, const std::string& signature, const std::string& package_path) {
    feed("/desktop/latest.json",
         TestResponse::text(200, "OK",
                            orbit::json{{"version", version},
                                        {"platforms",
                                         {{"darwin-x86_64", {{"url", server.url(package_path)}, {"signature", signature}}}}}}
                                .dump()));
  }
  // A signed package at /pkg.tar.gz whose executable runs `script`.
  std::string publish_package(const std::string& script, bool send_length = true) {
    TempDir content;
    orbit::testing::make_fake_bundle(content.path(), "halvenor", script);
    // Shared so every copy of the response serves the same buffer.
    auto bytes = std::make_shared<std::vector<uint8_t>>(orbit::testing::pack_folder(content.path(), "Halvenor.app"));
    // Also written to disk because sign_file signs a file, not bytes.
    fs::path file = dir.path() / "pkg.tar.gz";
    orbit::testing::write_file(file, std::string(bytes->begin(), bytes->end()));
    // Kept for the progress test, which expects it as the total in each record.
    package_size = bytes->size();
    auto response = TestResponse::bytes(bytes);
    // With false the response carries no Content-Length, so the total size is unknown to the
    // client.
    response.send_content_length = send_length;
    feed("/pkg.tar.gz", response);
    return orbit::testing::sign_file(shared->key, file);
  }

  // Returns a copy taken under the lock; passing nullopt returns records of every target.
  std::vector<Line> lines(std::optional<std::string> target = kTarget) const {
    std::lock_guard lock(shared->mutex);
    std::vector<Line> out;
    for (const auto& line : shared->lines)
      if (!target || line.target == *target) out.push_back(line);
    return out;
  }
  // Polls at most 500 times at 2 ms, about one second, then returns what is there, which may be
  // fewer or more than expected; expected 0 returns at once.
  std::vector<orbit::NotificationSpec> notifications(std::size_t expected) const {
    // Notifications are delivered on a worker; wait a little for the expected number.
    for (int i = 0; i < 500 && harness->backend().notifications().size() < expected; ++i)
      std::this_thread::sleep_for(2ms);
    return harness->backend().notifications();
  }
  std::string installed_script() const {
    return orbit::testing::read_file(bundle / "Contents" / "MacOS" / "halvenor");
  }

  TempDir dir;
  fs::path bundle;
  // Built from the shared certificates, which is why the fixture depends on the global
  // environment's SetUp.
  HttpsServer server{shared->certificates.certificate, shared->certificates.key};
  std::unique_ptr<orbit::headless::Harness> harness;
  std::size_t package_size = 0;
  std::optional<std::string> m_tmpdir;
};

TEST_F(ShellUpdaterTest, PlainHttpOverrideDisablesEveryCheckWithoutARequest) {
  start();
  ::setenv("HALVENOR_UPDATER_URL", server.url("/x").replace(0, 5, "http").c_str(), 1);
  halvenor::check_updates_interactive(harness->app());
  halvenor::check_updates_on_startup(harness->app(), true);
  Line warn{Level::Warn, kTarget,
            "updater endpoints: The configured updater endpoint must use a secure protocol like `https`."};
  // Each of the two checks rejects the override on its own, giving one warning apiece.
  EXPECT_EQ(lines(), (std::vector<Line>{warn, warn}));
  EXPECT_EQ(server.request_count(), 0u);
  // Flushes pending backend work so an empty notification list is meaningful.
  harness->backend().sync();
  EXPECT_TRUE(notifications(0).empty());
}

TEST_F(ShellUpdaterTest, OverrideThatIsNotAUrlIsReportedWithTheParsersText) {
  start();
  ::setenv("HALVENOR_UPDATER_URL", "not a url", 1);
  halvenor::check_updates_interactive(harness->app());
  // The expected text reuses the parser's own error message.
  auto parsed = orbit::Url::parse("not a url");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Warn, kTarget, "HALVENOR_UPDATER_URL некорректен: " + parsed.error().text()}}));
  EXPECT_EQ(server.request_count(), 0u);

  // A value that is not UTF-8 counts as unset: the configured endpoint is asked.
  ::setenv("HALVENOR_UPDATER_URL", "https://\xff\xfe/", 1);
  // A 204 with no body means no update is available.
  feed("/desktop/latest.json", TestResponse::text(204, "No Content", ""));
  halvenor::check_updates_on_startup(harness->app(), false);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ShellUpdaterTest, HttpsOverrideReplacesTheConfiguredEndpoint) {
  start();
  feed("/override.json", TestResponse::text(204, "No Content", ""));
  ::setenv("HALVENOR_UPDATER_URL", server.url("/override.json").c_str(), 1);
  halvenor::check_updates_on_startup(harness->app(), false);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Only the override was asked; the configured /desktop/latest.json was not.
  EXPECT_EQ(requests[0].target, "/override.json");
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, kTarget, "оболочка актуальна"}}));
}

TEST_F(ShellUpdaterTest, UpToDateIsLoggedAtStartAndShownWhenAsked) {
  start();
  feed("/desktop/latest.json", TestResponse::text(204, "No Content", ""));
  halvenor::check_updates_on_startup(harness->app(), false);
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, kTarget, "оболочка актуальна"}}));
  // When up to date, the interactive check shows a notification but logs nothing more.
  halvenor::check_updates_interactive(harness->app());
  auto shown = notifications(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Halvenor актуальна");
  EXPECT_EQ(shown[0].body, "Установлена последняя версия 0.1.0.");
  EXPECT_EQ(lines().size(), 1u) << "the interactive check logs nothing when up to date";
}

TEST_F(ShellUpdaterTest, FailedCheckIsInfoAtStartAndAWarningWithANotificationWhenAsked) {
  start();
  feed("/desktop/latest.json", TestResponse::text(404, "Not Found", ""));
  // The startup check reports the failure at Info only; the interactive one warns and notifies.
  halvenor::check_updates_on_startup(harness->app(), true);
  halvenor::check_updates_interactive(harness->app());
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {Level::Info, kTarget,
                          "проверка обновлений недоступна: Could not fetch a valid release JSON from the remote"},
                         {Level::Warn, kTarget,
                          "проверка обновлений не удалась: Could not fetch a valid release JSON from the remote"}}));
  Line service{Level::Error, "orbit_updater", "update endpoint did not respond with a successful status code"};
  // The service logs its own Error under "orbit_updater" once per request, two in all.
  EXPECT_EQ(lines("orbit_updater"), (std::vector<Line>{service, service}));
  auto shown = notifications(1);
  // Only the interactive check notifies.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Не удалось проверить обновления");
  EXPECT_EQ(shown[0].body, "Сервер обновлений недоступен. Попробуйте позже.");
}

TEST_F(ShellUpdaterTest, StartupAnnouncesAnUpdateWhenItMayNotInstall) {
  start();
  // The leading "v" is dropped: the log and the notification say 0.2.0.
  feed_release("v0.2.0", "sig", "/pkg.tar.gz");
  // false means the startup check may not install, so it only announces; the server sees just the
  // JSON request.
  halvenor::check_updates_on_startup(harness->app(), false);
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, kTarget, "доступно обновление оболочки: 0.2.0"}}));
  auto shown = notifications(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Доступно обновление Halvenor 0.2.0");
  EXPECT_EQ(shown[0].body, "Установить: значок Halvenor в меню-баре → «Проверить обновления».");
  EXPECT_EQ(server.request_count(), 1u) << "nothing is downloaded";
}

TEST_F(ShellUpdaterTest, StartupInstallsWithoutAnnouncingAndReportsAFailedDownload) {
  start();
  // /missing.tar.gz is never routed, so the download gets 404.
  feed_release("0.2.0", "sig", "/missing.tar.gz");
  // true lets the startup check install, so there is no availability notification, only the
  // failure one.
  halvenor::check_updates_on_startup(harness->app(), true);
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {Level::Info, kTarget, "доступно обновление оболочки: 0.2.0"},
                         {Level::Info, kTarget, "устанавливаю обновление 0.2.0"},
                         {Level::Warn, kTarget,
                          "обновление не установилось: Download request failed with status: 404 Not Found"}}));
  auto shown = notifications(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Обновление не установилось");
  EXPECT_EQ(shown[0].body, "Подробности — в журнале приложения (Настройки → Открыть папку логов).");
  EXPECT_EQ(installed_script(), "#!/bin/sh\necho old\n");
}

TEST_F(ShellUpdaterTest, ProgressRecordsOnlyWhenTheLengthIsKnown) {
  // Two rounds in one fixture; each starts its own harness and resets it at the end.
  for (bool send_length : {true, false}) {
    start();
    {
      std::lock_guard lock(shared->mutex);
      // Records left from the previous round are dropped.
      shared->lines.clear();
    }
    publish_package("#!/bin/sh\necho new\n", send_length);
    // Signed by nobody we trust: the download completes, the verification fails.
    feed_release("0.2.0", orbit::testing::base64("untrusted comment: x\nnot a signature\n"), "/pkg.tar.gz");
    halvenor::check_updates_interactive(harness->app());
    auto all = lines();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), (Line{Level::Info, kTarget, "устанавливаю обновление 0.2.0"}));
    std::size_t progress = 0, bytes = 0;
    // All records between the first and the last two must be progress records.
    for (std::size_t i = 1; i + 2 < all.size(); ++i) {
      ASSERT_EQ(all[i].level, Level::Debug) << all[i];
      auto slash = all[i].message.find('/');
      ASSERT_EQ(all[i].message.substr(0, 9), "updater: ");
      // Sums the first number of each "updater: <n>/<total> байт". Chunks of 16384 and 1000 bytes
      // give "updater: 16384/17384 байт" and "updater: 1000/17384 байт", summing to 17384, so n is
      // the chunk size, not a running total.
      bytes += std::stoul(all[i].message.substr(9, slash - 9));
      EXPECT_EQ(all[i].message.substr(slash), "/" + std::to_string(package_size) + " байт");
      ++progress;
    }
    if (send_length) {
      EXPECT_GE(progress, 1u);
      EXPECT_EQ(bytes, package_size);
    } else {
      // Without Content-Length no progress record is written at all.
      EXPECT_EQ(progress, 0u);
    }
    EXPECT_EQ(all[all.size() - 2], (Line{Level::Info, kTarget, "updater: загрузка завершена, устанавливаю"}));
    EXPECT_EQ(all.back().level, Level::Warn);
    EXPECT_EQ(all.back().message.rfind("обновление не установилось: ", 0), 0u) << all.back();
    EXPECT_EQ(installed_script(), "#!/bin/sh\necho old\n");
    // The failure notification is delivered on a worker that uses the backend: let it land
    // before the application goes.
    EXPECT_EQ(notifications(1).size(), 1u);
    // Ends this round's application before the next start.
    harness.reset();
  }
}

TEST_F(ShellUpdaterTest, OutsideABundleTheCheckStopsAfterOneWarning) {
  // Outside a bundle, the updater builder cannot find an extract path.
  start("/usr/bin/halvenor-desktop");
  halvenor::check_updates_interactive(harness->app());
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {Level::Warn, kTarget, "updater builder: Failed to determine updater package extract path."}}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(notifications(0).empty());
}

// Returns true only if a stream connect to the Unix socket at path succeeds; a failed socket()
// leaves fd at -1, connect fails and the result is false.
bool someone_listens(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Longer paths are cut to fit sun_path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Notes, in its exit hook, whether the hand-over socket still takes connections: the
// plug-ins after the single-instance service, the updater's restart among them, act after
// its exit hook.
class SocketProbe : public orbit::Plugin {
 public:
  // seen is shared with the test, so the result outlives the harness.
  SocketProbe(std::string path, std::shared_ptr<std::optional<bool>> seen)
      : m_path(std::move(path)), m_seen(std::move(seen)) {}
  std::string_view name() const override { return "socket-probe"; }
  orbit::Result<void> setup(orbit::App&) override { return {}; }
  // Records true or false; if the hook never runs, seen stays empty, which the test asserts
  // against.
  void on_exit(orbit::App&) override { *m_seen = someone_listens(m_path); }

 private:
  std::string m_path;
  std::shared_ptr<std::optional<bool>> m_seen;
};

// A restart starts the new process at once; were the old instance still listening then, the
// new one would hand its arguments to the dying instance and end.
TEST_F(ShellUpdaterTest, TheHandOverSocketIsClosedBeforeTheRestartBegins) {
  // Five rounds, each with a fresh context and its own harness.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto context = halvenor::build_app_context(halvenor::make_asset_provider());
    ASSERT_TRUE(context) << context.error().text();
    // The process id makes the socket path unique to this run.
    context->config.identifier = "com.halvenor.updater-test-" + std::to_string(::getpid());
    const std::string path = orbit::single_instance::socket_path(context->config.identifier);
    auto seen = std::make_shared<std::optional<bool>>();
    auto started = orbit::headless::Harness::start(
        [&](orbit::Builder& b) {
          // A hand-over handler that ignores what it receives.
          b.plugin(orbit::single_instance_service([](orbit::App&, std::vector<std::string>, std::string) {}));
          // Registered after the single-instance service, so its exit hook runs after that
          // service's.
          b.plugin(std::make_unique<SocketProbe>(path, seen));
        },
        std::move(*context));
    ASSERT_TRUE(started) << started.error().text();
    // Precondition: the socket takes connections while the application runs.
    ASSERT_TRUE(someone_listens(path));
    (*started)->app().exit(0);
    ASSERT_TRUE((*started)->wait_exit(5s).has_value());
    ASSERT_TRUE(seen->has_value());
    EXPECT_FALSE(**seen) << "the socket still took a hand-over when the exit hooks after it ran";
    // The socket file itself is removed as well.
    EXPECT_FALSE(fs::exists(path));
  }
}

// The whole way: check, download, verify, install, restart into the new executable with
// this run's arguments. The restart exits the process, so it runs in a child.
TEST_F(ShellUpdaterTest, InstalledUpdateRestartsTheNewExecutableWithTheArguments) {
  // In threadsafe style, gtest starts the binary again to run only this test in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start, so it keeps the parent's marker path.
  TempDir marker_dir;
  // Only the parent sets the marker; the child inherits it through the environment.
  if (!std::getenv("HALVENOR_TEST_MARKER"))
    ::setenv("HALVENOR_TEST_MARKER", (marker_dir.path() / "started").c_str(), 1);
  fs::path marker = std::getenv("HALVENOR_TEST_MARKER");
  // The child's script prints its arguments one per line to a .part file and then renames it, so
  // the parent never reads half a file.
  EXPECT_EXIT(
      {
        start();
        const char* out = std::getenv("HALVENOR_TEST_MARKER");
        std::string script = std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > '") + out + ".part' && mv '" + out +
                             ".part' '" + out + "'\n";
        feed_release("0.2.0", publish_package(script), "/pkg.tar.gz");
        halvenor::check_updates_interactive(harness->app());
        // The restart ends the loop and exits 0; anything else is a failure.
        harness->wait_exit(10s);
        std::this_thread::sleep_for(10s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  // The restarted executable may run after the child has exited, so the parent waits up to 10 s
  // for the marker.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(marker));
  // Both restart arguments arrive in order, the spaced one intact.
  EXPECT_EQ(orbit::testing::read_file(marker), "--hidden\ntwo words\n");
  ::unsetenv("HALVENOR_TEST_MARKER");
}

}  // namespace
