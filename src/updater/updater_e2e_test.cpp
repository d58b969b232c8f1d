// The real program, started from a fake bundle against a local HTTPS feed (the test's CA,
// packages signed with minisign): a start-up update replaces the bundle and restarts into
// the new executable with its arguments; what is not a bundle is never replaced; a package
// that could not start is refused; overlapping installations run as one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "orbit/json.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbit::testing::ArchiveEntry;
using orbit::testing::TempDir;
using orbit::testing::TestRequest;
using orbit::testing::TestResponse;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
    fs::create_directories(m_temp);
    write_settings();
    m_server.route("/latest.json", [this](const TestRequest&) {
      std::lock_guard lock(m_mutex);
      return TestResponse::text(200, "OK", m_manifest);
    });
  }
  void TearDown() override {
    for (pid_t pid : m_pids) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void write_settings(bool auto_download = true) const {
    fs::path config = m_dir.path() / "home" / "Library" / "Application Support" / "com.halvenor.desktop";
    fs::create_directories(config);
    orbit::testing::write_file(config / "settings.json",
                               orbit::json{{"autostart", false}, {"close_to_tray", true},
                                           {"notifications_enabled", true}, {"notification_sound", true},
                                           {"auto_check_updates", true}, {"auto_download_updates", auto_download},
                                           {"first_close_hint_shown", false}}
                                   .dump());
  }

  // The real program at `program`, with the GTK backend module it loads from its own folder.
  static void place_program(const fs::path& program) {
    fs::create_directories(program.parent_path());
    fs::copy_file(HALVENOR_E2E_PROGRAM, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    const char* module = "liborbit-backend-gtk.so";
    fs::copy_file(fs::path(HALVENOR_E2E_PROGRAM).parent_path() / module, program.parent_path() / module,
                  fs::copy_options::overwrite_existing);
  }
  // A bundle at m_bundle whose executable is the real program; gives the program's path.
  fs::path real_bundle() const {
    orbit::testing::make_fake_bundle(m_bundle, "halvenor-desktop", "");
    fs::path program = m_bundle / "Contents" / "MacOS" / "halvenor-desktop";
    place_program(program);
    return program;
  }

  // Publishes `package` as version 0.2.0, signed with the key the program trusts.
  void publish(std::vector<uint8_t> package, std::chrono::milliseconds delay = 0ms) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(package));
    fs::path file = m_dir.path() / "pkg.tar.gz";
    orbit::testing::write_file(file, std::string(bytes->begin(), bytes->end()));
    fs::path keys = HALVENOR_E2E_KEY_DIR;
    orbit::testing::MinisignKey key{keys / "update.pub", keys / "update.key", ""};
    std::string signature = orbit::testing::sign_file(key, file);
    m_server.route("/pkg.tar.gz", [bytes, delay](const TestRequest&) {
      auto response = TestResponse::bytes(bytes);
      response.delay = delay;
      return response;
    });
    std::lock_guard lock(m_mutex);
    m_manifest = orbit::json{{"version", "0.2.0"},
                             {"platforms",
                              {{"darwin-x86_64-app", {{"url", m_server.url("/pkg.tar.gz")}, {"signature", signature}}}}}}
                     .dump();
  }
  // A package of a bundle whose executable appends its arguments to the marker file.
  std::vector<uint8_t> restarting_package() const {
    TempDir content;
    orbit::testing::make_fake_bundle(content.path(), "halvenor-desktop",
                                     "#!/bin/sh\nprintf 'started %s\\n' \"$*\" >> '" + m_marker.string() + "'\n");
    return orbit::testing::pack_folder(content.path(), "Halvenor.app");
  }

  // Starts `program` with `args` in the test's environment; its output goes to `output`.
  pid_t launch(const fs::path& program, const std::vector<std::string>& extra, const fs::path& output) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      for (const char* name : {"HOME=", "TMPDIR=", "SSL_CERT_FILE=", "HALVENOR_UPDATER_URL="})
        if (entry.rfind(name, 0) == 0) entry.clear();
      if (!entry.empty()) environment.push_back(entry);
    }
    environment.push_back("HOME=" + (m_dir.path() / "home").string());
    environment.push_back("TMPDIR=" + m_temp.string());
    environment.push_back("SSL_CERT_FILE=" + m_certificates.ca.string());
    environment.push_back("HALVENOR_UPDATER_URL=" + m_server.url("/latest.json"));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    m_pids.push_back(pid);
    return pid;
  }
  pid_t start(const fs::path& program, const std::vector<std::string>& extra = {}) {
    return launch(program, extra, m_output);
  }
  // The wait status once `pid` ended within `limit`; none otherwise.
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = -1;
    if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
    return status;
  }
  // The program writes every log line to standard output too.
  std::string log() const { return orbit::testing::read_file(m_output); }
  bool logged(const std::string& line, std::chrono::milliseconds limit) const {
    return wait_for([&] { return log().find(line) != std::string::npos; }, limit);
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& request : m_server.requests()) n += request.target == "/pkg.tar.gz";
    return n;
  }

  TempDir m_dir;
  fs::path m_temp = m_dir.path() / "tmp";
  fs::path m_bundle = m_dir.path() / "Applications" / "Halvenor.app";
  fs::path m_marker = m_dir.path() / "restarted.txt";
  fs::path m_output = m_dir.path() / "program.out";
  orbit::testing::TestCertificates m_certificates = orbit::testing::make_test_certificates(m_dir.path());
  orbit::testing::HttpsServer m_server{m_certificates.certificate, m_certificates.key};
  std::mutex m_mutex;
  std::string m_manifest = "{}";
  std::vector<pid_t> m_pids;
};

TEST_F(UpdateEndToEnd, InstalledUpdateReplacesTheBundleAndRestartsWithTheSameArguments) {
  fs::path program = real_bundle();
  publish(restarting_package());
  pid_t pid = start(program, {"--from-e2e", "two words"});
  ASSERT_GT(pid, 0);
  auto status = wait_exit(pid, 60s);
  ASSERT_TRUE(status) << "the program did not restart; its log:\n" << log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  ASSERT_TRUE(wait_for([&] { return fs::exists(m_marker); }, 20s)) << log();
  EXPECT_EQ(orbit::testing::read_file(m_marker), "started --from-e2e two words\n");
  EXPECT_EQ(orbit::testing::read_file(program).rfind("#!/bin/sh", 0), 0u) << "the bundle was not replaced";
  EXPECT_TRUE(fs::is_empty(m_temp)) << "temporary folders left behind";
  EXPECT_NE(log().find("[halvenor_desktop_lib::updater][INFO] обновление установлено, перезапуск"), std::string::npos)
      << log();
  auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/latest.json");
  EXPECT_EQ(requests[1].target, "/pkg.tar.gz");
}

// An update replaces the whole bundle folder. A program in a folder that only resembles a
// bundle must find no update to install, and the folder with the user's files stays.
TEST_F(UpdateEndToEnd, AFolderThatIsNoBundleIsNeverReplaced) {
  struct Case {
    const char* what;
    fs::path lookalike;   // a folder with Contents/Info.plist and Contents/MacOS
    fs::path folder;      // the folder that a looser rule takes for the bundle
    fs::path executable;  // where the program runs from
  };
  const fs::path u = m_dir.path() / "u";
  const fs::path x = m_dir.path() / "Applications" / "X.app";
  const Case cases[] = {
      {"MacOSX is not MacOS", u, u, u / "Contents" / "MacOSX" / "halvenor-desktop"},
      {"a folder below MacOS", x, x / "Contents", x / "Contents" / "MacOS" / "bin" / "halvenor-desktop"},
  };
  publish(restarting_package());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orbit::testing::make_fake_bundle(c.lookalike, "halvenor-desktop", "");
    fs::create_directories(c.folder / "Documents");
    orbit::testing::write_file(c.folder / "Documents" / "report.txt", "the user's own");
    place_program(c.executable);
    pid_t pid = start(c.executable);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(logged("[halvenor_desktop_lib::updater][WARN] updater builder: Failed to determine updater package "
                       "extract path.",
                       30s))
        << log();
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_exit(pid, 10s)) << log();
    EXPECT_EQ(log().find("обновление установлено"), std::string::npos) << log();
    EXPECT_EQ(orbit::testing::read_file(c.folder / "Documents" / "report.txt"), "the user's own");
    EXPECT_TRUE(fs::exists(c.executable));
    EXPECT_FALSE(fs::exists(m_marker));
  }
  EXPECT_EQ(m_server.request_count(), 0u) << "no check may run without a bundle";
}

// A signed package that holds no bundle the restart could start is refused with its reason
// in the log, and the old bundle, with the running program, stays.
TEST_F(UpdateEndToEnd, APackageThatCannotStartIsRefusedAndTheOldBundleStays) {
  using Kind = ArchiveEntry::Kind;
  const std::string plist =
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
      "<string>halvenor-desktop</string></dict></plist>\n";
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    const char* reason;
  };
  const Case cases[] = {
      {"tarred from inside the bundle's Contents",
       {{Kind::Folder, "./", "", "", 0755},
        {Kind::File, "./Info.plist", plist, "", 0644},
        {Kind::File, "./MacOS/halvenor-desktop", "#!/bin/sh\n", "", 0755}},
       "it has no folder Contents"},
      {"no Info.plist", {{Kind::File, "A.app/Contents/MacOS/halvenor-desktop", "#!/bin/sh\n", "", 0755}},
       "it has no file Contents/Info.plist"},
      {"a program that is not executable",
       {{Kind::File, "A.app/Contents/Info.plist", plist, "", 0644},
        {Kind::File, "A.app/Contents/MacOS/halvenor-desktop", "#!/bin/sh\n", "", 0644}},
       "its program Contents/MacOS/halvenor-desktop is not executable"},
  };
  fs::path program = real_bundle();
  std::string old_program = orbit::testing::read_file(program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(orbit::testing::make_tar_gz(c.entries));
    pid_t pid = start(program);
    ASSERT_GT(pid, 0);
    const std::string refused = "[halvenor_desktop_lib::updater][WARN] обновление не установилось: the package holds "
                                "no application bundle that can start: ";
    ASSERT_TRUE(logged(refused, 30s)) << log();
    EXPECT_NE(log().find(c.reason), std::string::npos) << log();
    EXPECT_EQ(log().find("обновление установлено"), std::string::npos) << log();
    // The program runs on, from its old bundle.
    EXPECT_FALSE(wait_exit(pid, 1s).has_value()) << log();
    EXPECT_EQ(orbit::testing::read_file(program), old_program);
    EXPECT_TRUE(fs::exists(m_bundle / "Contents" / "Info.plist"));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_exit(pid, 10s)) << log();
  }
}

// Further checks asked for while an installation downloads (update links handed over by
// second launches, as a second click on the menu item would) start no installation of their
// own: the program downloads the package once, restarts once and does not crash.
TEST_F(UpdateEndToEnd, ChecksDuringAnInstallationStartNoOtherOne) {
  fs::path program = real_bundle();
  publish(restarting_package(), 3s);
  pid_t pid = start(program, {"--first"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for([&] { return package_requests() == 1; }, 30s)) << log();
  std::vector<pid_t> seconds;
  for (int i = 0; i < 3; ++i)
    seconds.push_back(launch(program, {"halvenor://update"}, m_dir.path() / ("second-" + std::to_string(i) + ".out")));
  for (pid_t second : seconds) {
    auto status = wait_exit(second, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "a second launch must hand over";
  }
  EXPECT_TRUE(logged("[halvenor_desktop_lib::updater][INFO] обновление уже устанавливается", 20s)) << log();

  auto status = wait_exit(pid, 60s);
  ASSERT_TRUE(status) << "the program did not restart; its log:\n" << log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status)) : std::to_string(*status))
      << "\n"
      << log();
  ASSERT_TRUE(wait_for([&] { return fs::exists(m_marker); }, 20s)) << log();
  // Time for a second restart, had there been one.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(orbit::testing::read_file(m_marker), "started --first\n");
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(count_of(log(), "устанавливаю обновление 0.2.0"), 1u) << log();
  EXPECT_EQ(count_of(log(), "обновление установлено, перезапуск"), 1u) << log();
  EXPECT_TRUE(fs::is_empty(m_temp)) << "temporary folders left behind";
}

}  // namespace
