/*
 * Supports the end-to-end tests by running the real program and its helper servers as child
 * processes, looking at the program's windows over X11, and reading back what the helpers
 * recorded. Process spawns each child with a merged environment and, when it goes, stops and reaps
 * it. All X queries share one display connection that is opened on first use and kept. DesktopBus
 * and WebApp start Python or curl commands and re-read their JSON-lines record files on every
 * query; when the output cannot be parsed they give empty or null values instead of failing.
 * ProgramTest::SetUp must run before start_program, and the window helpers need a started
 * m_program.
 */
#include "e2e_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "orbit/image.h"
#include "test_files.h"

// The inherited environment, which Process merges with the entries it is given.
extern char** environ;

namespace halvenor::e2e {

using orbit::testing::read_file;

namespace {

// Python with the Debian modules for D-Bus (a Python of the user's own may lack them).
constexpr const char* kPython = "/usr/bin/python3";

// Single-quotes text for /bin/sh and turns each embedded ' into '\'' (close the quote, add an
// escaped quote, reopen it); for example it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Parses the file as one JSON value per line, with parse exceptions turned off. A line that does
// not parse, such as a blank line or one still being written, is skipped instead of ending the
// test.
std::vector<orbit::json> json_lines(const fs::path& path) {
  std::vector<orbit::json> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    auto value = orbit::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

// One connection to the display for all queries of the test, opened on first use: a
// connection per query would crowd a busy X server just when the program connects to it.
class Display {
 public:
  Display() {
    // This initialiser runs once per process: it installs the error handler and starts the shared
    // pointer as null.
    static ::Display* shared = [] {
      // Windows come and go while we look at them; a request about one that has just gone
      // fails, which must not end the test (Xlib's own handler exits the process).
      XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
      return static_cast<::Display*>(nullptr);
    }();
    // If the display was not up yet, a later Display tries again; once opened, the connection
    // serves the rest of the process and is not closed.
    if (!shared) shared = XOpenDisplay(nullptr);
    m_display = shared;
    // Answers come from the server's current state only after earlier requests are done.
    if (m_display) XSync(m_display, False);
  }
  ::Display* get() const { return m_display; }
  // SetUp polls this to learn whether the display answers yet.
  explicit operator bool() const { return m_display != nullptr; }

 private:
  ::Display* m_display;
};

// Reads a single 32-bit CARDINAL item. Xlib hands format-32 data back as an array of long, which
// is why it is read as unsigned long. A missing property, another type, or a failed request (for
// example on a window that has gone) all give nullopt.
std::optional<unsigned long> cardinal_property(::Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1 && format == 32)
    value = *reinterpret_cast<unsigned long*>(data);
  // Xlib may allocate data even when the checks above fail, so it is freed whenever it is set.
  if (data) XFree(data);
  return value;
}

std::string window_title(::Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // Asks for at most 256 32-bit units, which is 1024 bytes, of UTF8_STRING. For format 8, count is
  // a byte count, so the title gets exactly the bytes returned. A window with no UTF-8 title gives
  // an empty string.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return title;
}

}  // namespace

std::string run_output(const std::string& command) {
  std::string out;
  // popen runs the line through the shell, so arguments must already be quoted. The command's exit
  // status is dropped, and a failed popen gives an empty string.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is checked before the deadline, so even a zero limit checks it once. The
    // result is always the answer of the last check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // An inherited entry is dropped when its name (the text before '=') matches the name of any
    // given entry. For example, inherited HOME=/root with the given HOME=/tmp/x leaves only
    // HOME=/tmp/x.
    for (auto& mine : env) replaced = replaced || entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
    if (!replaced) entries.push_back(entry);
  }
  for (auto& e : env) entries.push_back(e);
  std::vector<char*> envp;
  // envp points into the buffers of entries, which outlive the spawn call below.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A pid that is not positive means the spawn failed; start_program asserts against that.
  m_pid = orbit::testing::spawn_with_output(argv, envp.data(), output.string());
}

Process::~Process() { stop(); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  // Once the process has been reaped, or if it never started, this gives the saved raw wait status
  // (zero if nothing was reaped) without waiting. The status needs WIFEXITED or WEXITSTATUS to
  // decode.
  if (m_pid <= 0) return m_status;
  bool ended = wait_until(
      [&] {
        // waitpid gives 0 while the child runs and -1 on error; both count as not ended yet.
        if (waitpid(m_pid, &m_status, WNOHANG) != m_pid) return false;
        m_pid = -1;
        return true;
      },
      limit);
  if (!ended) return std::nullopt;
  return m_status;
}

int Process::stop() {
  if (m_pid <= 0) return m_status;
  // Sends SIGTERM and allows two seconds for a clean exit. After that, SIGKILL and a blocking wait
  // mean the destructor never leaves a zombie behind.
  kill(m_pid, SIGTERM);
  if (wait_exit(2s)) return m_status;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &m_status, 0);
  m_pid = -1;
  return m_status;
}

unsigned long main_window(pid_t pid) {
  Display display;
  if (!display) return 0;
  ::Display* d = display.get();
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  // Matches only when _NET_WM_PID equals pid and the title is exactly "Halvenor". A window without
  // a pid property compares as nullopt and never matches.
  auto is_main = [&](Window w) {
    return cardinal_property(d, w, "_NET_WM_PID") == static_cast<unsigned long>(pid) && window_title(d, w) == "Halvenor";
  };
  // Searches the root's children and one level below them, where a window manager's frame holds
  // the client. The first match stops both loops.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      if (is_main(children[i])) {
        found = children[i];
        continue;
      }
      // Under a window manager the window sits inside the manager's frame.
      Window frame_root, frame_parent;
      Window* inner = nullptr;
      unsigned int inner_count = 0;
      if (XQueryTree(d, children[i], &frame_root, &frame_parent, &inner, &inner_count))
        for (unsigned int j = 0; j < inner_count && !found; ++j)
          if (is_main(inner[j])) found = inner[j];
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<Rect> window_rect(unsigned long window) {
  Display display;
  XWindowAttributes attributes;
  if (!display || !XGetWindowAttributes(display.get(), window, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // Translates the window's origin to root coordinates, so under a frame this is where the client
  // area sits on screen. Width and height exclude the border.
  XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &x, &y, &child);
  return Rect{x, y, attributes.width, attributes.height};
}

bool window_viewable(unsigned long window) {
  Display display;
  XWindowAttributes attributes;
  // IsViewable needs the window and all of its ancestors to be mapped; a mapped window whose frame
  // is unmapped counts as unviewable.
  return display && XGetWindowAttributes(display.get(), window, &attributes) && attributes.map_state == IsViewable;
}

bool window_focused(unsigned long window) {
  Display display;
  if (!display) return false;
  Window focus;
  int revert;
  XGetInputFocus(display.get(), &focus, &revert);
  // The focus may rest on a child of the top-level window.
  while (focus != None && focus != PointerRoot) {
    if (focus == window) return true;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), focus, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

void request_close(unsigned long window) {
  Display display;
  if (!display) return;
  ::Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the message to the client that created the window, which is the
  // program. XFlush sends it right away, because the shared connection is never closed and would
  // otherwise hold it.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

size_t count_colour(const fs::path& dir, const Rect& r, uint8_t red, uint8_t green, uint8_t blue) {
  fs::path shot = dir / "screen.png";
  (void)std::system(("import -window root png:" + shot.string() + " 2>/dev/null").c_str());
  std::string bytes = read_file(shot);
  auto image =
      orbit::decode_png(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!image) return 0;
  size_t n = 0;
  // Pixels are RGBA in row-major order, 4 bytes each. Alpha is ignored, and the rectangle is
  // clipped at the image's right and bottom edges. For example, {10,10,100,50} on a 1024x768 shot
  // examines 5000 pixels.
  for (int y = r.y; y < r.y + r.height && y < static_cast<int>(image->height); ++y)
    for (int x = r.x; x < r.x + r.width && x < static_cast<int>(image->width); ++x) {
      const uint8_t* p = &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4];
      if (p[0] == red && p[1] == green && p[2] == blue) ++n;
    }
  return n;
}

DesktopBus::DesktopBus(const fs::path& dir, bool icon_host) : m_record(dir / "desktop-bus.jsonl") {
  fs::path out = dir / "desktop-bus.out";
  // The helper writes one JSON record per bus call to m_record. Its own output goes to
  // desktop-bus.out, where it announces "ready".
  std::vector<std::string> argv{kPython, HALVENOR_SOURCE_DIR "/src/tests/desktop_bus.py", "serve", m_record.string()};
  if (!icon_host) argv.push_back("--no-icon-host");
  m_server = std::make_unique<Process>(argv, std::vector<std::string>{}, out);
  // m_ready stays false if no "ready" appears within ten seconds, so tests should check ready()
  // before relying on the bus.
  m_ready = wait_until([&] { return read_file(out).find("ready") != std::string::npos; }, 10s);
}

std::vector<orbit::json> DesktopBus::notifications() const {
  std::vector<orbit::json> out;
  for (auto& entry : json_lines(m_record))
    if (entry.contains("notify")) out.push_back(entry["notify"]);
  return out;
}

bool DesktopBus::has_status_icon() const {
  for (auto& entry : json_lines(m_record))
    if (entry.contains("item")) return true;
  return false;
}

// Counts every registration record, so a restarted program that registers again is counted twice.
size_t DesktopBus::status_icons() const {
  size_t n = 0;
  for (auto& entry : json_lines(m_record))
    if (entry.contains("item")) ++n;
  return n;
}

std::optional<orbit::Image> DesktopBus::icon_pixels() const {
  std::string text = run_output(std::string(kPython) + " " HALVENOR_SOURCE_DIR "/src/tests/desktop_bus.py icon " +
                                quote(m_record.string()) + " 2>/dev/null");
  auto value = orbit::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  // Missing keys fall back to empty strings, so the path is built either way; an unreadable
  // picture ends as nullopt.
  std::string bytes = read_file(fs::path(value.value("theme_path", "")) / (value.value("name", "") + ".png"));
  auto image =
      orbit::decode_png(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!image) return std::nullopt;
  return std::move(*image);
}

orbit::json DesktopBus::menu() const {
  std::string text = run_output(std::string(kPython) + " " HALVENOR_SOURCE_DIR "/src/tests/desktop_bus.py menu " +
                                quote(m_record.string()) + " 2>/dev/null");
  auto value = orbit::json::parse(text, nullptr, false);
  // Gives null when the helper's output is not JSON at all; otherwise it passes on whatever JSON
  // came back.
  return value.is_discarded() ? orbit::json() : value;
}

bool DesktopBus::click(const std::string& label) const {
  // std::system gives a wait status, so a nonzero exit and a death by signal both count as false.
  return std::system((std::string(kPython) + " " HALVENOR_SOURCE_DIR "/src/tests/desktop_bus.py click " +
                      quote(m_record.string()) + " " + quote(label))
                         .c_str()) == 0;
}

WebApp::WebApp(const fs::path& dir, const std::string& start) : m_dir(dir), m_events(dir / "events.jsonl") {
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  // The port is the text after the last ':' of the origin; an origin ending in :8765 gives "8765".
  std::string port = origin.substr(origin.rfind(':') + 1);
  m_server = std::make_unique<Process>(std::vector<std::string>{kPython, HALVENOR_SOURCE_DIR "/src/tests/webapp_server.py",
                                                                port, m_events.string(), start},
                                       std::vector<std::string>{}, dir / "webapp.out");
  m_ready = wait_until(
      [&] {
        // -w prints only the HTTP status and -o throws the body away; curl prints 000 while
        // nothing listens, so readiness means a real 200.
        return run_output("curl -s -o /dev/null -w '%{http_code}' " + origin + "/manifest.webmanifest") == "200";
      },
      10s);
}

orbit::json WebApp::run(const std::string& script) const {
  fs::path file = m_dir / "script.js";
  // The script goes through a file, and each call overwrites the same script.js. The file avoids
  // quoting the script on the command line.
  std::ofstream(file, std::ios::binary) << script;
  std::string text = run_output("curl -s --max-time 40 --data-binary @" + quote(file.string()) + " " +
                                HALVENOR_E2E_WEB_ORIGIN "/run");
  auto value = orbit::json::parse(text, nullptr, false);
  // A reply that is not JSON becomes an error object that carries the raw text, so callers handle
  // it like a failed script.
  if (value.is_discarded()) return orbit::json{{"error", "no answer from the test server: " + text}};
  return value;
}

// Re-reads the whole record file on each call, so each call sees everything logged so far.
std::vector<orbit::json> WebApp::events() const { return json_lines(m_events); }

bool WebApp::wait_for_page(const std::string& href, std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        for (auto& e : events())
          if (e.contains("page") && e["page"] == href) return true;
        return false;
      },
      limit);
}

bool WebApp::requested(const std::string& path) const {
  for (auto& e : events())
    if (e.contains("get") && e["get"] == path) return true;
  return false;
}

void ProgramTest::SetUp() {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  // The display may still be starting when the tests do.
  ASSERT_TRUE(wait_until([] { return static_cast<bool>(Display()); }, 10s)) << "no display at " << std::getenv("DISPLAY");
  // So may the session bus: the program's menu-bar icon and notifications need it at once.
  static bool bus_answered = wait_until(
      [] {
        return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.GetId >/dev/null 2>&1") == 0;
      },
      10s);
  ASSERT_TRUE(bus_answered) << "no session bus";
  // The name joins the pid and the test name, so parallel test binaries do not collide. remove_all
  // clears anything left by an earlier run that had the same pid.
  m_dir = fs::temp_directory_path() / ("halvenor-e2e-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(m_dir);
  fs::create_directories(m_dir / "home");
  fs::create_directories(m_dir / "bin");
  // The opener hands addresses to this stand-in, which only writes them down.
  fs::path opener = m_dir / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (m_dir / "opened.txt").string() << "\"\n";
  // Read, write and execute for the owner, without which the shell could not run it from PATH.
  fs::permissions(opener, fs::perms::owner_all);
}

void ProgramTest::TearDown() {
  // Stops the program first, so its files are no longer in use when they are removed.
  m_program.reset();
  std::error_code ec;
  fs::remove_all(fs::path(HALVENOR_BINARY_DIR) / "e2e-bundles" / m_dir.filename(), ec);
  // On failure the test folder is kept so its logs and output can be inspected.
  if (!HasFailure()) fs::remove_all(m_dir);
}

std::unique_ptr<Process> ProgramTest::launch(const std::string& program, std::vector<std::string> args,
                                             const fs::path& output, std::vector<std::string> env) const {
  std::string path = (m_dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // An update check that could reach a real server would make the tests depend on it.
  // Nor do the tests need the accessibility bus, whose start-up only slows the program down.
  std::vector<std::string> all_env{"HOME=" + (m_dir / "home").string(), "PATH=" + path,
                                   "HALVENOR_UPDATER_URL=not a url", "NO_AT_BRIDGE=1"};
  for (auto& e : env) {
    // The key keeps the '=', so HOME=/x replaces HOME=... but not a name such as HOMEDIR that only
    // begins the same way.
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(all_env, [&](const std::string& mine) { return mine.rfind(key, 0) == 0; });
    all_env.push_back(std::move(e));
  }
  // The program path becomes argv[0].
  args.insert(args.begin(), program);
  return std::make_unique<Process>(std::move(args), std::move(all_env), output);
}

void ProgramTest::start_program(const std::string& program, std::vector<std::string> args,
                                std::vector<std::string> env) {
  // The output goes to program.out, which output() reads back.
  m_program = launch(program, std::move(args), m_dir / "program.out", std::move(env));
  ASSERT_GT(m_program->pid(), 0);
}

std::string ProgramTest::in_bundle(const std::string& program) const {
  // In the build tree rather than under /tmp, which may be a file system that does not let
  // programs run as usual (under the isolation of the developers' machines GTK then finds
  // no display).
  fs::path copy = fs::path(HALVENOR_BINARY_DIR) / "e2e-bundles" / m_dir.filename() / "Halvenor.app" / "Contents" /
                  "MacOS" / "halvenor-desktop";
  fs::create_directories(copy.parent_path());
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // Updates take only a folder whose Contents holds an Info.plist for a bundle.
  std::ofstream(copy.parent_path().parent_path() / "Info.plist", std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>halvenor-desktop</string></dict></plist>\n";
  // The program loads its GTK backend from its own folder; a bundle holds the two together.
  fs::path module = fs::path(program).parent_path() / kBackendModule;
  fs::copy_file(module, copy.parent_path() / kBackendModule, fs::copy_options::overwrite_existing);
  return copy.string();
}

unsigned long ProgramTest::wait_for_main(std::chrono::milliseconds limit) const {
  unsigned long window = 0;
  // A window counts only once it has been both found and viewable; each poll searches the display
  // again.
  wait_until([&] { return (window = main_window(m_program->pid())) != 0 && window_viewable(window); }, limit);
  return window;
}

fs::path ProgramTest::log_file() const {
  // HOME points at m_dir/home, so the program's log lands under this test's folder.
  return m_dir / "home" / "Library" / "Logs" / "com.halvenor.desktop" / "halvenor-desktop.log";
}

fs::path ProgramTest::settings_file() const {
  return m_dir / "home" / "Library" / "Application Support" / "com.halvenor.desktop" / "settings.json";
}

void ProgramTest::write_settings(const std::string& json_text) const {
  // Creates the folders first, since they do not exist in a fresh home; call this before starting
  // the program.
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file(), std::ios::binary) << json_text;
}

// The program's combined standard output and error so far.
std::string ProgramTest::output() const { return read_file(m_dir / "program.out"); }

}  // namespace halvenor::e2e
