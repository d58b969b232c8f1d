// The real program's start-up as a process: its failures with their texts and statuses, the
// single-instance service acting before any other, the log file's options, and the boot
// page in the real web view (languages, the automatic probe that finds the web application).
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

class StartupE2E : public ProgramTest {
 protected:
  // Runs the program to its end (it must end by itself) and gives its exit status.
  std::optional<int> run_to_end(const std::string& program, std::vector<std::string> env) {
    start_program(program, {}, std::move(env));
    auto status = m_program->wait_exit(30s);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
};

TEST_F(StartupE2E, EachStartUpFailureEndsWithItsOneLineAndStatus) {
  struct Case {
    const char* fault;
    const char* line;
    int status;
    bool log_opened;  // the set-up hook runs after the log service has opened its file
  };
  const Case cases[] = {
      {"context-thread", "unable to create thread with 8MiB stack: Resource temporarily unavailable\n", 101, false},
      {"context-join", "failed to join thread: Resource deadlock avoided\n", 101, false},
      {"context", "The generated Orbit application context failed during its creation\n", 101, false},
      {"setup", "Failed to setup app: injected\n", 101, true},
      {"setup-throws", "Failed to setup app: injected\n", 101, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::filesystem::remove_all(m_dir / "home");
    auto status = run_to_end(HALVENOR_E2E_PROGRAM, {std::string("HALVENOR_TEST_FAULT=") + c.fault});
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(*status, c.status);
    std::string out = output();
    ASSERT_GE(out.size(), std::string(c.line).size()) << out;
    EXPECT_EQ(out.substr(out.size() - std::string(c.line).size()), c.line) << out;
    EXPECT_EQ(out.find("Halvenor Desktop: ошибка запуска"), std::string::npos) << out;
    // Up to the application build the log file is not open; nothing is logged.
    if (!c.log_opened) {
      EXPECT_FALSE(std::filesystem::exists(log_file()));
    }
  }
}

TEST_F(StartupE2E, AFailedBuildEndsWithTheStartUpErrorAndTheSingleInstanceActsFirst) {
  // The log service cannot make its folder under a home whose Library is a file.
  auto break_home = [&](const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    std::ofstream(home / "Library") << "not a folder";
  };
  break_home(m_dir / "home");
  auto status = run_to_end(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {});
  ASSERT_TRUE(status) << output();
  EXPECT_EQ(*status, 101);
  std::string out = output();
  EXPECT_NE(out.find("Halvenor Desktop: ошибка запуска Orbit: plugin log: "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // With a first instance running, the same broken home no longer matters: the
  // single-instance service hands over and ends the process before the log service starts.
  std::filesystem::remove(m_dir / "home" / "Library");
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  ASSERT_NE(wait_for_main(), 0u) << output();
  break_home(m_dir / "second-home");
  auto second = launch(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, m_dir / "second.out",
                       {"HOME=" + (m_dir / "second-home").string()});
  auto second_status = second->wait_exit(15s);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0) << *second_status;
  EXPECT_EQ(read_file(m_dir / "second.out").find("ошибка запуска"), std::string::npos) << read_file(m_dir / "second.out");
}

// A second launch of the shipped program hands its link over and ends without loading the
// toolkit, the HTTP stack or any library it opens on first use: the dynamic loader's own
// record of the process names only the C and C++ run-time.
TEST_F(StartupE2E, ASecondLaunchHandsItsLinkOverWithoutLoadingTheToolkit) {
  const std::string program = HALVENOR_BINARY_DIR "/src/halvenor-desktop";
  start_program(program);
  ASSERT_NE(wait_for_main(), 0u) << output();
  auto second = launch(program, {"halvenor://alerts"}, m_dir / "second.out", {"LD_DEBUG=libs"});
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::string loaded = read_file(m_dir / "second.out");
  // Every library the loader initialised, by file name.
  std::set<std::string> initialised;
  for (std::string_view rest = loaded; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    constexpr std::string_view kInit = "calling init: ";
    if (auto at = line.find(kInit); at != std::string_view::npos)
      initialised.insert(fs::path(std::string(line.substr(at + kInit.size()))).filename().string());
  }
  ASSERT_TRUE(initialised.count("libc.so.6")) << "the loader's record is there\n" << loaded;
  // Only the C and C++ run-time: no toolkit, no HTTP stack, and none of the libraries that
  // are opened on first use (archives, signatures, XML, images, Brotli, URL patterns, ICU).
  const std::set<std::string> runtime = {"ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libgcc_s.so.1",
                                         "libstdc++.so.6"};
  // A sanitizer build brings its own run-time and links differently, so the check of what a
  // second launch maps holds for the shipped build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kShippedBuild = false;
#else
  constexpr bool kShippedBuild = true;
#endif
  for (const std::string& library : initialised)
    EXPECT_TRUE(!kShippedBuild || runtime.count(library))
        << library << " was loaded\n" << loaded;
  EXPECT_TRUE(wait_until([&] { return read_file(log_file()).find("[INFO] deep link → /alerts\n") != std::string::npos; },
                         10s))
      << "the first instance follows the link\n" << read_file(log_file());
}

// The program loads its backend module from beside itself; without it, or with a file there
// that is no library, the build fails with the start-up error and the loader's reason.
TEST_F(StartupE2E, AProgramWithoutItsBackendModuleEndsWithTheStartUpError) {
  // In the build tree: /tmp may not let programs run (see in_bundle).
  fs::path folder = fs::path(HALVENOR_BINARY_DIR) / "e2e-bundles" / m_dir.filename() / "alone";
  fs::create_directories(folder);
  fs::path program = folder / "halvenor-desktop";
  fs::copy_file(HALVENOR_BINARY_DIR "/src/halvenor-desktop", program, fs::copy_options::overwrite_existing);
  struct Case {
    const char* module_content;  // null: no module
    std::string reason;
  };
  const Case cases[] = {
      {nullptr, "the GTK backend module liborbit-backend-gtk.so is neither at " + (folder / kBackendModule).string() +
                    " nor at " + (folder.parent_path() / "lib" / "halvenor-desktop" / kBackendModule).string() + "\n"},
      {"not a library", "cannot load the GTK backend module: " + (folder / kBackendModule).string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.module_content) std::ofstream(folder / kBackendModule) << c.module_content;
    auto status = run_to_end(program.string(), {});
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(*status, 101);
    // The services set up before the backend may have logged to standard output; the error
    // is the last line.
    std::string out = output();
    size_t last = out.size() > 1 ? out.rfind('\n', out.size() - 2) : std::string::npos;
    std::string last_line = last == std::string::npos ? out : out.substr(last + 1);
    EXPECT_EQ(last_line.rfind("Halvenor Desktop: ошибка запуска Orbit: backend: " + c.reason, 0), 0u) << out;
  }
}

TEST_F(StartupE2E, TheLogFileTakesUtcLinesBesideStandardOutputAndStartsAnewWhenFull) {
  struct Case {
    const char* name;
    size_t existing;  // bytes already in the file
    bool kept;        // whether they are still there after the start
  };
  const Case cases[] = {{"small file", 100, true}, {"full file", 5'000'000, false}, {"just below", 4'999'990, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_dir / "home");
    std::filesystem::create_directories(log_file().parent_path());
    std::string old(c.existing, 'x');
    old.back() = '\n';
    std::ofstream(log_file(), std::ios::binary) << old;
    // A time zone far from UTC shows which one the time stamps use.
    start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, {"TZ=Asia/Kathmandu"});
    const std::string warn = "[halvenor_desktop_lib::updater][WARN] HALVENOR_UPDATER_URL некорректен: ";
    ASSERT_TRUE(wait_until([&] { return read_file(log_file()).find(warn) != std::string::npos; }, 20s)) << output();
    std::time_t now = std::time(nullptr);
    m_program->stop();
    std::string log = read_file(log_file());
    EXPECT_EQ(log.rfind(old, 0) == 0, c.kept) << log.substr(0, 200);
    std::string fresh = c.kept ? log.substr(old.size()) : log;
    std::smatch line;
    ASSERT_TRUE(std::regex_search(fresh, line,
                                  std::regex(R"((?:^|\n)\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}):(\d{2}):\d{2}\]\[halvenor_desktop_lib::updater\]\[WARN\] HALVENOR_UPDATER_URL)")))
        << fresh;
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    int minutes = std::stoi(line[2]) * 60 + std::stoi(line[3]);
    int now_minutes = utc.tm_hour * 60 + utc.tm_min;
    EXPECT_EQ(line[1], date);
    EXPECT_LE(std::abs(now_minutes - minutes) % (24 * 60), 2) << line[0];
    // Standard output carries the same lines.
    EXPECT_NE(output().find(line[0].str()), std::string::npos) << output();
  }
}

// A locale of the given name compiled from a locale source of the system, kept in the build
// tree for later runs; the web view takes its preferred language from the locale's name.
std::string compiled_locales(const std::string& name, const std::string& source) {
  std::filesystem::path dir = std::filesystem::path(HALVENOR_BINARY_DIR) / "e2e-locales";
  if (!std::filesystem::exists(dir / name)) {
    std::filesystem::create_directories(dir);
    (void)std::system(("localedef -i " + source + " -f UTF-8 " + (dir / name).string() + " >/dev/null 2>&1").c_str());
  }
  return dir.string();
}

TEST_F(StartupE2E, TheBootPageSpeaksThePreferredLanguage) {
  WebApp webapp(m_dir, "local");
  ASSERT_TRUE(webapp.ready());
  struct Case {
    const char* locale;  // the desktop session's locale, the web view's preferred language
    const char* source;
    const char* language;
    const char* title;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "en_US", "en-US", "No internet connection"},
      {"uk_UA.UTF-8", "uk_UA", "uk-UA", "Немає підключення до інтернету"},
      {"es_419.UTF-8", "es_MX", "es-419", "Sin conexión a internet"},
      {"de_DE.UTF-8", "de_DE", "de-DE", "Нет подключения к интернету"},
      {"pt_BR.UTF-8", "pt_BR", "pt-BR", "Нет подключения к интернету"},
      {"EN", "en_US", "EN", "Нет подключения к интернету"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    std::string locales = compiled_locales(c.locale, c.source);
    std::filesystem::remove_all(m_dir / "home");
    std::filesystem::remove(webapp.events_file());
    start_program(HALVENOR_E2E_PROGRAM, {},
                  {"LOCPATH=" + locales, std::string("LC_ALL=") + c.locale, "LANGUAGE=", "LANG="});
    ASSERT_TRUE(webapp.wait_for_page("orbit://localhost/e2e.html", 30s)) << output();
    // The boot page in a frame of the local page: the same document, without the globals of
    // the window's own documents, which it does not need to choose its texts.
    auto texts = webapp.run(R"(
      var frame = document.createElement("iframe");
      frame.src = "orbit://localhost/";
      var loaded = new Promise(function (done) { frame.onload = done; });
      document.body.appendChild(frame);
      await loaded;
      var d = frame.contentDocument;
      return [navigator.language, d.getElementById("t-title").textContent, d.getElementById("retry").textContent];)");
    ASSERT_TRUE(texts.contains("value")) << texts.dump();
    EXPECT_EQ(texts["value"][0], c.language) << texts.dump();
    EXPECT_EQ(texts["value"][1], c.title) << texts.dump();
    m_program->stop();
  }
}

TEST_F(StartupE2E, TheBootPageProbesAgainAndGoesOnOnceTheWebApplicationAnswers) {
  // No web application yet: the first probe fails and the offline notice shows.
  start_program(HALVENOR_E2E_PROGRAM);
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  auto rect = window_rect(main);
  ASSERT_TRUE(rect);
  ASSERT_TRUE(wait_until([&] { return count_colour(m_dir, *rect, 0x7d, 0xd3, 0xfc) >= 2000; }, 10s))
      << "the offline notice's retry button";
  auto offline_at = std::chrono::steady_clock::now();

  // The web application comes up; the next automatic probe, within 10 s, finds it.
  WebApp webapp(m_dir, "drive");
  ASSERT_TRUE(webapp.ready());
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  ASSERT_TRUE(webapp.wait_for_page(origin + "/", 16s)) << output();
  EXPECT_LE(std::chrono::steady_clock::now() - offline_at, 12s);
  auto history = webapp.run("return history.length;");
  EXPECT_EQ(history["value"], 1) << "the boot page leaves no entry in the history";
}

}  // namespace
