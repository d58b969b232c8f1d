// The real program, started from a fake bundle, finds an update on a local feed at start,
// installs it over its own bundle and restarts into the new executable with its arguments.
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

TEST(UpdateEndToEnd, InstalledUpdateReplacesTheBundleAndRestartsWithTheSameArguments) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path temp = dir.path() / "tmp";
  fs::path bundle = dir.path() / "Applications" / "Halvenor.app";
  fs::path marker = dir.path() / "restarted.txt";
  fs::create_directories(temp);

  // The old bundle holds the real program.
  orbit::testing::make_fake_bundle(bundle, "halvenor-desktop", "");
  fs::path program = bundle / "Contents" / "MacOS" / "halvenor-desktop";
  fs::copy_file(HALVENOR_E2E_PROGRAM, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms(0755));
  // With the GTK backend module that the program loads from its own folder.
  const char* module = "liborbit-backend-gtk.so";
  fs::copy_file(fs::path(HALVENOR_E2E_PROGRAM).parent_path() / module, program.parent_path() / module);

  fs::path config = home / "Library" / "Application Support" / "com.halvenor.desktop";
  fs::create_directories(config);
  orbit::testing::write_file(config / "settings.json",
                             orbit::json{{"autostart", false}, {"close_to_tray", true}, {"notifications_enabled", true},
                                         {"notification_sound", true}, {"auto_check_updates", true},
                                         {"auto_download_updates", true}, {"first_close_hint_shown", false}}
                                 .dump());

  // The new bundle's executable writes down the arguments it was started with.
  TempDir content;
  orbit::testing::make_fake_bundle(content.path(), "halvenor-desktop",
                                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".part' && mv '" +
                                       marker.string() + ".part' '" + marker.string() + "'\n");
  auto package = std::make_shared<std::vector<uint8_t>>(orbit::testing::pack_folder(content.path(), "Halvenor.app"));
  fs::path package_file = dir.path() / "pkg.tar.gz";
  orbit::testing::write_file(package_file, std::string(package->begin(), package->end()));
  fs::path keys = HALVENOR_E2E_KEY_DIR;
  orbit::testing::MinisignKey key{keys / "update.pub", keys / "update.key", ""};
  std::string signature = orbit::testing::sign_file(key, package_file);

  auto certificates = orbit::testing::make_test_certificates(dir.path());
  orbit::testing::HttpsServer server(certificates.certificate, certificates.key);
  server.route("/pkg.tar.gz", [package](const TestRequest&) { return TestResponse::bytes(package); });
  std::string manifest =
      orbit::json{{"version", "0.2.0"},
                  {"platforms", {{"darwin-x86_64-app", {{"url", server.url("/pkg.tar.gz")}, {"signature", signature}}}}}}
          .dump();
  server.route("/latest.json", [manifest](const TestRequest&) { return TestResponse::text(200, "OK", manifest); });

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    for (const char* name : {"HOME=", "TMPDIR=", "SSL_CERT_FILE=", "HALVENOR_UPDATER_URL="})
      if (entry.rfind(name, 0) == 0) entry.clear();
    if (!entry.empty()) environment.push_back(entry);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("TMPDIR=" + temp.string());
  environment.push_back("SSL_CERT_FILE=" + certificates.ca.string());
  environment.push_back("HALVENOR_UPDATER_URL=" + server.url("/latest.json"));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program.string(), "--from-e2e", "two words"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  fs::path output = dir.path() / "program.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = -1;
  bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The program writes every log line to standard output too.
  fs::path log = output;
  ASSERT_TRUE(ended) << "the program did not restart; its log:\n" << orbit::testing::read_file(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }, 20s)) << orbit::testing::read_file(log);
  EXPECT_EQ(orbit::testing::read_file(marker), "--from-e2e\ntwo words\n");
  EXPECT_EQ(orbit::testing::read_file(program).rfind("#!/bin/sh", 0), 0u) << "the bundle was not replaced";
  EXPECT_TRUE(fs::is_empty(temp)) << "temporary folders left behind";
  std::string written = orbit::testing::read_file(log);
  EXPECT_NE(written.find("[halvenor_desktop_lib::updater][INFO] обновление установлено, перезапуск"), std::string::npos)
      << written;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/latest.json");
  EXPECT_EQ(requests[1].target, "/pkg.tar.gz");
}

}  // namespace
