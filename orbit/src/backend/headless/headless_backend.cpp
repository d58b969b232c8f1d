/*
 * An in-memory backend with no display. Windows, trays, menus, notifications and external calls
 * are written into one `Shared` state guarded by a single mutex, which tests read as snapshots and
 * drive through calls such as request_close, tray_click or page_call. run() is a task loop: post()
 * queues functions, quit() ends it, and the driver calls use on_loop to run code on the loop
 * thread and wait for it. HeadlessWindow and HeadlessTray reach their records through the shared
 * state and a key (label or id), and delegate callbacks are made after the lock is released. Exit
 * signals travel through a process-wide pipe and a reader thread, and each one becomes a queued
 * task. Harness builds and runs an application with this backend on a thread of its own.
 */
#include "headless_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>

#include "orbit/format.h"

namespace orbit::headless {

// One window's state: the snapshot tests read, the delegate to call (null once the window is
// closed or destroyed), and the handlers for the window menu and for the most recent popup menu.
struct WindowRecord {
  WindowSnapshot snapshot;
  WindowDelegate* delegate = nullptr;
  std::function<void(const std::string&)> on_menu_item, on_popup_item;
};

// State shared by the backend, its windows and trays, and the signal watcher, all of it guarded by
// `mutex`. `queue` feeds run(). `quit` asks the loop to stop. `ended` is set once the loop has
// left, and from then on post() drops tasks.
struct HeadlessBackend::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool running = false;
  bool ended = false;
  bool quit = false;
  int code = 0;
  std::thread::id loop_thread;

  // Until set_monitors replaces it, there is a single 1920x1080 monitor at scale 1 with its corner
  // at the origin.
  std::vector<Monitor> monitors{{0, 0, 1920, 1080, 1.0, {}, {}, true}};
  std::optional<std::pair<int, int>> cursor{{0, 0}};
  // When one of these is set, the matching call fails with its text. show_notification and
  // open_external record nothing then, while run_privileged records the command first.
  std::optional<std::string> open_error, privileged_error, notification_error;
  std::vector<NotificationSpec> notifications;
  std::vector<std::string> opened;
  std::vector<std::string> privileged;
  std::vector<MenuItemSpec> app_menu;
  std::function<void(MenuAction)> on_menu_action;

  // Loop thread only (guarded by `mutex` for snapshot readers).
  std::map<std::string, WindowRecord> windows;
  // Keyed by the spec id. A record outlives its tray with `exists` false, but the tray's handler
  // is erased when the tray goes.
  std::map<std::string, TraySnapshot> trays;
  std::map<std::string, std::function<void(const std::string&)>> tray_handlers;
};

namespace {

// The process-wide side of watch_exit_signals: the handler writes each signal into a pipe
// (the one thing it may safely do), and one thread reads the pipe and tells every backend
// that watches. Made once and never destroyed: the thread may outlive static destruction.
class ExitSignals {
 public:
  // The instance is allocated on the first call and never deleted, so the reader thread's `this`
  // stays valid for the whole process.
  static ExitSignals& get() {
    static ExitSignals* one = new ExitSignals;
    return *one;
  }

  // Watches while the answer lives; the dispositions before the first watch come back when
  // the last one ends.
  std::shared_ptr<void> watch(std::function<void()> notify) {
    std::lock_guard lock(m_mutex);
    // The pipe and its reader thread are made on the first watch only and stay for the process. If
    // pipe2 fails, nothing is registered and the caller gets a null handle.
    if (s_pipe[0] < 0) {
      if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
      // The reading end blocks; only the handler's end must never do so.
      ::fcntl(s_pipe[0], F_SETFL, 0);
      std::thread([this] { read_signals(); }).detach();
    }
    // Handlers are installed only when the first watcher arrives, and the dispositions they
    // replace are saved in m_previous. SA_RESTART lets system calls interrupted by these signals
    // on other threads resume.
    if (m_watchers.empty()) {
      struct sigaction action {};
      action.sa_handler = &ExitSignals::handler;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &m_previous[i]);
    }
    // Ids start at 1 and only grow, so an old handle's deleter can never erase a watcher
    // registered later.
    uint64_t id = m_next++;
    m_watchers.emplace(id, std::move(notify));
    // The handle owns no object. Its deleter runs when the last copy is released and unregisters
    // this watcher.
    return std::shared_ptr<void>(nullptr, [this, id](void*) { unwatch(id); });
  }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

  // Writes one byte per signal and does nothing else; errno is restored so the interrupted code
  // sees its own value. When the pipe is full the non-blocking write fails, and the bytes already
  // waiting still wake the reader.
  static void handler(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(s_pipe[1], &byte, 1);
    errno = saved;
  }

  void unwatch(uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_watchers.erase(id);
    if (m_watchers.empty())
      for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &m_previous[i], nullptr);
  }

  // Each byte read notifies every watcher once. EINTR is retried, while end of file or any other
  // error ends the thread. Watchers are copied under the lock and called outside it, so a callback
  // may take other locks or release its own watch without deadlocking on m_mutex.
  void read_signals() {
    for (;;) {
      char byte;
      ssize_t n = ::read(s_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<std::function<void()>> notify;
      {
        std::lock_guard lock(m_mutex);
        for (auto& [id, watcher] : m_watchers) notify.push_back(watcher);
      }
      for (auto& fn : notify) fn();
    }
  }

  static inline int s_pipe[2] = {-1, -1};
  std::mutex m_mutex;
  std::map<uint64_t, std::function<void()>> m_watchers;
  uint64_t m_next = 1;
  std::array<struct sigaction, kSignals.size()> m_previous{};
};

// A handle onto `windows[label]`. Destroying it marks the record gone and clears its delegate, but
// the record stays, so tests can still read the last snapshot.
class HeadlessWindow final : public BackendWindow, public BackendWindowMenus {
 public:
  HeadlessWindow(std::shared_ptr<HeadlessBackend::Shared> shared, std::string label)
      : m_shared(std::move(shared)), m_label(std::move(label)) {}
  ~HeadlessWindow() override {
    std::lock_guard lock(m_shared->mutex);
    if (auto it = m_shared->windows.find(m_label); it != m_shared->windows.end()) {
      it->second.snapshot.exists = false;
      it->second.delegate = nullptr;
    }
  }

  // Through edit(), these setters do nothing once the window no longer exists.
  void show() override { edit([](WindowGeometry& g) { g.visible = true; }); }
  void hide() override { edit([](WindowGeometry& g) { g.visible = false; g.focused = false; }); }
  void unminimize() override { edit([](WindowGeometry& g) { g.minimized = false; }); }
  void minimize() override { edit([](WindowGeometry& g) { g.minimized = true; }); }
  void set_focus() override { edit([](WindowGeometry& g) { g.focused = true; }); }
  void set_size(unsigned w, unsigned h) override { edit([=](WindowGeometry& g) { g.width = w; g.height = h; }); }
  void set_position(int x, int y) override { edit([=](WindowGeometry& g) { g.x = x; g.y = y; }); }
  void set_maximized(bool m) override { edit([=](WindowGeometry& g) { g.maximized = m; }); }
  void set_fullscreen(bool f) override { edit([=](WindowGeometry& g) { g.fullscreen = f; }); }
  void set_decorations(bool d) override { edit([=](WindowGeometry& g) { g.decorated = d; }); }

  // Taking the delegate out with std::exchange under the lock means on_destroyed runs once,
  // whichever of close or request_close gets there first.
  void close() override {
    WindowDelegate* delegate = nullptr;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(m_label);
      if (it == m_shared->windows.end() || !it->second.snapshot.exists) return;
      it->second.snapshot.exists = false;
      it->second.snapshot.geometry.visible = false;
      delegate = std::exchange(it->second.delegate, nullptr);
    }
    if (delegate) delegate->on_destroyed();
  }

  // A navigation the policy refuses still returns success and leaves the snapshot unchanged. An
  // allowed one updates the url, history and document count, then reports commit and load in that
  // order.
  Result<void> navigate(const std::string& url) override {
    WindowDelegate* delegate = this->delegate();
    if (!delegate) return Error("the window is gone");
    // As a web engine does, a programmatic navigation is put to the policy too.
    if (!delegate->on_navigation(url, true)) return {};
    {
      std::lock_guard lock(m_shared->mutex);
      auto& snap = m_shared->windows.at(m_label).snapshot;
      snap.url = url;
      snap.navigations.push_back(url);
      ++snap.documents;
    }
    delegate->on_document_committed(url);
    delegate->on_page_loaded(url);
    return {};
  }

  // The scale comes from the first monitor whose rectangle holds the window's top-left corner.
  // With the default monitor, a window at (2000, 0) matches none, since 2000 is not below 0 +
  // 1920, and keeps WindowTraits' default scale.
  WindowTraits traits() const override {
    std::lock_guard lock(m_shared->mutex);
    const WindowRecord& record = m_shared->windows.at(m_label);
    const WindowGeometry& g = record.snapshot.geometry;
    WindowTraits t;
    t.inner = {g.x, g.y, g.width, g.height};
    t.outer = t.inner;
    for (const Monitor& m : m_shared->monitors)
      if (g.x >= m.x && g.y >= m.y && g.x < m.x + static_cast<int>(m.width) && g.y < m.y + static_cast<int>(m.height)) {
        t.scale = m.scale;
        break;
      }
    t.resizable = t.maximizable = record.snapshot.spec.resizable;
    return t;
  }
  void toggle_devtools() override {
    std::lock_guard lock(m_shared->mutex);
    auto& snap = m_shared->windows.at(m_label).snapshot;
    if (snap.exists) snap.devtools_open = !snap.devtools_open;
  }
  bool devtools_open() const override {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->windows.at(m_label).snapshot.devtools_open;
  }

  void set_title(const std::string& title) override {
    std::lock_guard lock(m_shared->mutex);
    m_shared->windows.at(m_label).snapshot.title = title;
  }
  WindowGeometry geometry() const override {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->windows.at(m_label).snapshot.geometry;
  }
  std::string title() const override {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->windows.at(m_label).snapshot.title;
  }
  std::string url() const override {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->windows.at(m_label).snapshot.url;
  }
  // Fails at once through `done`, on the calling thread.
  void evaluate_script(const std::string&, std::function<void(Result<std::string>)> done) override {
    if (done) done(Error("the headless backend runs no scripts"));
  }

  BackendWindowMenus* menus() override { return this; }
  // Clearing the menu (nullopt) also drops the handler, so window_menu_click then finds nothing to
  // call.
  void set_window_menu(std::optional<std::vector<MenuItemSpec>> menu,
                       std::function<void(const std::string& id)> on_item) override {
    std::lock_guard lock(m_shared->mutex);
    auto& record = m_shared->windows.at(m_label);
    record.snapshot.window_menu = std::move(menu);
    record.on_menu_item = record.snapshot.window_menu ? std::move(on_item) : nullptr;
  }
  // Every popup is appended to `popups`, but only the latest handler is kept, so a popup click
  // reaches whichever menu was opened last.
  Result<void> popup_menu(const std::vector<MenuItemSpec>& menu, std::optional<std::pair<double, double>> at,
                          std::function<void(const std::string& id)> on_item) override {
    std::lock_guard lock(m_shared->mutex);
    auto& record = m_shared->windows.at(m_label);
    if (!record.snapshot.exists) return Error("the window is gone");
    record.snapshot.popups.emplace_back(menu, at);
    record.on_popup_item = std::move(on_item);
    return {};
  }

 private:
  template <typename Fn>
  void edit(Fn fn) {
    std::lock_guard lock(m_shared->mutex);
    auto it = m_shared->windows.find(m_label);
    if (it != m_shared->windows.end() && it->second.snapshot.exists) fn(it->second.snapshot.geometry);
  }
  WindowDelegate* delegate() const {
    std::lock_guard lock(m_shared->mutex);
    auto it = m_shared->windows.find(m_label);
    return it == m_shared->windows.end() ? nullptr : it->second.delegate;
  }
  std::shared_ptr<HeadlessBackend::Shared> m_shared;
  std::string m_label;
};

// A handle onto `trays[id]`. Destroying it marks the record gone and removes the click handler, so
// tray_click then calls nothing.
class HeadlessTray final : public BackendTray {
 public:
  HeadlessTray(std::shared_ptr<HeadlessBackend::Shared> shared, std::string id)
      : m_shared(std::move(shared)), m_id(std::move(id)) {}
  ~HeadlessTray() override {
    std::lock_guard lock(m_shared->mutex);
    if (auto it = m_shared->trays.find(m_id); it != m_shared->trays.end()) it->second.exists = false;
    m_shared->tray_handlers.erase(m_id);
  }

  // The pixel buffer must hold exactly four bytes per pixel: a 16x16 icon needs 1024 bytes. Unlike
  // create_tray, an empty buffer is refused here even for a 0x0 icon.
  Result<void> set_icon(const Image& icon, bool is_template) override {
    if (icon.rgba.empty() || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
      return Error("the tray icon's pixels do not match its size");
    edit([&](TraySnapshot& t) {
      t.spec.icon = icon;
      t.spec.icon_is_template = is_template;
    });
    return {};
  }
  // `texts` is rebuilt from the new menu, so labels changed earlier through set_item_text are
  // lost.
  Result<void> set_menu(const std::vector<MenuItemSpec>& menu) override {
    edit([&](TraySnapshot& t) {
      t.spec.menu = menu;
      t.texts.clear();
      collect(menu, t.texts);
    });
    return {};
  }
  void set_tooltip(const std::string& tooltip) override { edit([&](TraySnapshot& t) { t.tooltip = tooltip; }); }
  void set_title(const std::string& title) override { edit([&](TraySnapshot& t) { t.title = title; }); }
  void set_visible(bool visible) override { edit([&](TraySnapshot& t) { t.visible = visible; }); }
  void set_menu_on_left_click(bool on_left) override {
    edit([&](TraySnapshot& t) { t.spec.menu_on_left_click = on_left; });
  }
  // Only ids that collect() recorded, that is normal items, can be relabelled; any other id fails.
  Result<void> set_item_text(const std::string& item_id, const std::string& text) override {
    std::lock_guard lock(m_shared->mutex);
    auto& texts = m_shared->trays.at(m_id).texts;
    auto it = texts.find(item_id);
    if (it == texts.end()) return Error(orbit::format("no menu item `{}`", item_id));
    it->second = text;
    return {};
  }

 public:
  // Walks depth-first and descends into the children of every kind of item, but records only
  // Normal items. When an id repeats, the item reached later in the walk wins.
  static void collect(const std::vector<MenuItemSpec>& items, std::map<std::string, std::string>& out) {
    for (const auto& item : items) {
      if (item.kind == MenuItemSpec::Kind::Normal) out[item.id] = item.text;
      collect(item.children, out);
    }
  }

 private:
  template <typename Fn>
  void edit(Fn fn) {
    std::lock_guard lock(m_shared->mutex);
    if (auto it = m_shared->trays.find(m_id); it != m_shared->trays.end()) fn(it->second);
  }
  std::shared_ptr<HeadlessBackend::Shared> m_shared;
  std::string m_id;
};

}  // namespace

HeadlessBackend::HeadlessBackend() : m_shared(std::make_shared<Shared>()) {}
HeadlessBackend::~HeadlessBackend() = default;

// ready is pushed to the front of the queue, so it runs before tasks posted while the application
// was being built.
int HeadlessBackend::run(std::function<void()> ready) {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->running = true;
    m_shared->loop_thread = std::this_thread::get_id();
    // Ahead of the tasks posted while the application was built, as on every backend.
    m_shared->queue.push_front(std::move(ready));
  }
  // quit is checked before each task is taken, so tasks still waiting after quit() are dropped
  // rather than run. If quit() came before run(), the loop body never runs and not even `ready` is
  // called.
  std::unique_lock lock(m_shared->mutex);
  while (!m_shared->quit) {
    m_shared->wake.wait(lock, [&] { return m_shared->quit || !m_shared->queue.empty(); });
    if (m_shared->quit) break;
    auto task = std::move(m_shared->queue.front());
    m_shared->queue.pop_front();
    lock.unlock();
    task();
    // What the task holds goes before the lock is taken again: a window that it kept alive
    // takes the lock on its way out.
    task = nullptr;
    lock.lock();
  }
  // Tasks still queued are dropped: nothing runs after the loop. They are destroyed outside
  // the lock, because what they hold may take it when it goes.
  std::deque<std::function<void()>> dropped = std::move(m_shared->queue);
  m_shared->queue.clear();
  m_shared->running = false;
  m_shared->ended = true;
  m_shared->wake.notify_all();
  int code = m_shared->code;
  lock.unlock();
  dropped.clear();
  return code;
}

// Only the first code counts: quit(0) followed by quit(3) ends the loop with 0.
void HeadlessBackend::quit(int code) {
  std::lock_guard lock(m_shared->mutex);
  if (m_shared->quit) return;
  m_shared->quit = true;
  m_shared->code = code;
  m_shared->wake.notify_all();
}

// Assigning m_signal_watch releases any earlier watch. The weak pointer keeps the signal thread
// from holding Shared alive, and each signal queues a fresh copy of on_signal unless the loop has
// ended.
void HeadlessBackend::watch_exit_signals(std::function<void()> on_signal) {
  // The signal is read on a thread of its own; the loop runs `on_signal` as its next task.
  std::weak_ptr<Shared> weak = m_shared;
  m_signal_watch = ExitSignals::get().watch([weak, on_signal = std::move(on_signal)] {
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    if (shared->ended) return;
    shared->queue.push_back(on_signal);
    shared->wake.notify_all();
  });
}

// A task posted before run() waits in the queue for it.
void HeadlessBackend::post(std::function<void()> task) {
  std::unique_lock lock(m_shared->mutex);
  if (m_shared->ended) {
    lock.unlock();
    return;  // `task` is destroyed here, outside the lock
  }
  m_shared->queue.push_back(std::move(task));
  m_shared->wake.notify_all();
}

// A second window with the same label replaces the record in the map.
Result<std::unique_ptr<BackendWindow>> HeadlessBackend::create_window(const WindowSpec& spec, WindowDelegate& delegate) {
  {
    std::lock_guard lock(m_shared->mutex);
    WindowRecord record;
    record.snapshot.spec = spec;
    record.snapshot.title = spec.title;
    record.snapshot.url = spec.url;
    record.snapshot.geometry.width = static_cast<unsigned>(spec.width);
    record.snapshot.geometry.height = static_cast<unsigned>(spec.height);
    record.snapshot.geometry.visible = spec.visible;
    // A window counts as focused only when it is also visible.
    record.snapshot.geometry.focused = spec.visible && spec.focused;
    record.snapshot.geometry.decorated = spec.decorations;
    record.delegate = &delegate;
    m_shared->windows[spec.label] = std::move(record);
  }
  // A window created visible reports its first size before it is handed back, as GTK's does
  // when it allocates the widgets it shows.
  if (spec.visible) delegate.on_resized(static_cast<unsigned>(spec.width), static_cast<unsigned>(spec.height));
  // The start address commits the first document once the window exists, as an engine's
  // first load does.
  if (!spec.url.empty()) {
    // By the time this task runs, the window may have been closed, so it checks for a live
    // delegate before counting the document.
    post([shared = m_shared, label = spec.label, url = spec.url] {
      WindowDelegate* delegate = nullptr;
      {
        std::lock_guard lock(shared->mutex);
        auto it = shared->windows.find(label);
        if (it == shared->windows.end() || !it->second.delegate) return;
        delegate = it->second.delegate;
        ++it->second.snapshot.documents;
      }
      delegate->on_document_committed(url);
    });
  }
  return std::unique_ptr<BackendWindow>(std::make_unique<HeadlessWindow>(m_shared, spec.label));
}

std::vector<Monitor> HeadlessBackend::monitors() {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->monitors;
}

void HeadlessBackend::set_app_menu(const std::vector<MenuItemSpec>& menu, std::function<void(MenuAction)> on_action) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->app_menu = menu;
  m_shared->on_menu_action = std::move(on_action);
}

// Only the size is checked here, so a 0x0 icon with no pixels is accepted.
Result<std::unique_ptr<BackendTray>> HeadlessBackend::create_tray(const TraySpec& spec,
                                                                  std::function<void(const std::string& id)> on_item) {
  if (spec.icon.rgba.size() != static_cast<size_t>(spec.icon.width) * spec.icon.height * 4)
    return Error("the tray icon's pixels do not match its size");
  std::lock_guard lock(m_shared->mutex);
  TraySnapshot snap;
  snap.spec = spec;
  HeadlessTray::collect(spec.menu, snap.texts);
  // A tray with an id already in use replaces both its snapshot and its handler.
  m_shared->trays[spec.id] = std::move(snap);
  m_shared->tray_handlers[spec.id] = std::move(on_item);
  return std::unique_ptr<BackendTray>(std::make_unique<HeadlessTray>(m_shared, spec.id));
}

Result<void> HeadlessBackend::show_notification(const NotificationSpec& spec) {
  std::lock_guard lock(m_shared->mutex);
  if (m_shared->notification_error) return Error(*m_shared->notification_error);
  m_shared->notifications.push_back(spec);
  return {};
}

Result<void> HeadlessBackend::open_external(const std::string& target) {
  std::lock_guard lock(m_shared->mutex);
  if (m_shared->open_error) return Error(*m_shared->open_error);
  m_shared->opened.push_back(target);
  return {};
}

// The command is recorded even when the call is set to fail.
Result<void> HeadlessBackend::run_privileged(const std::string& shell_command) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->privileged.push_back(shell_command);
  if (m_shared->privileged_error) return Error(*m_shared->privileged_error);
  return {};
}

std::optional<std::pair<int, int>> HeadlessBackend::cursor_position() {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->cursor;
}

void HeadlessBackend::set_cursor_position(std::optional<std::pair<int, int>> position) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->cursor = position;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->monitors = std::move(monitors);
}
void HeadlessBackend::set_open_external_error(std::optional<std::string> error) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->open_error = std::move(error);
}
void HeadlessBackend::set_privileged_result(std::optional<std::string> error) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->privileged_error = std::move(error);
}
void HeadlessBackend::set_notification_error(std::optional<std::string> error) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->notification_error = std::move(error);
}

std::vector<NotificationSpec> HeadlessBackend::notifications() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->notifications;
}
std::vector<std::string> HeadlessBackend::opened() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->opened;
}
std::vector<std::string> HeadlessBackend::privileged_commands() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->privileged;
}
std::vector<MenuItemSpec> HeadlessBackend::app_menu() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->app_menu;
}
std::optional<WindowSnapshot> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(m_shared->mutex);
  auto it = m_shared->windows.find(label);
  if (it == m_shared->windows.end()) return std::nullopt;
  return it->second.snapshot;
}
std::optional<TraySnapshot> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(m_shared->mutex);
  auto it = m_shared->trays.find(id);
  if (it == m_shared->trays.end()) return std::nullopt;
  return it->second;
}
bool HeadlessBackend::running() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->running;
}

// There are three cases. On the loop thread while the loop runs, fn runs inline. When the loop is
// not running, before run() or after it ended, fn is not run at all. Otherwise it is posted and
// waited for. The goto leaves the lock's scope first, because post() takes the same mutex.
void HeadlessBackend::on_loop(const std::function<void()>& fn) {
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->loop_thread == std::this_thread::get_id() && m_shared->running) {
      // Called from the loop itself.
    } else if (!m_shared->running) {
      return;
    } else {
      goto queue;
    }
  }
  fn();
  return;
queue:
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([&fn, done] {
    fn();
    done->set_value();
  });
  // The loop may end before it runs the task; it then drops it.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->ended) return;
  }
}

// Returns false without doing anything when the loop is not running or the window has no delegate.
bool HeadlessBackend::request_close(const std::string& label) {
  bool prevented = false;
  on_loop([&] {
    WindowDelegate* delegate = nullptr;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(label);
      if (it != m_shared->windows.end()) delegate = it->second.delegate;
    }
    if (!delegate) return;
    delegate->on_close_requested(prevented);
    if (prevented) return;
    // Not prevented: the window closes as the window manager would close it.
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(label);
      if (it == m_shared->windows.end() || !it->second.delegate) return;
      it->second.snapshot.exists = false;
      it->second.snapshot.geometry.visible = false;
      delegate = std::exchange(it->second.delegate, nullptr);
    }
    delegate->on_destroyed();
  });
  return prevented;
}

void HeadlessBackend::menu_action(MenuAction action) {
  on_loop([&] {
    std::function<void(MenuAction)> handler;
    {
      std::lock_guard lock(m_shared->mutex);
      handler = m_shared->on_menu_action;
    }
    if (handler) handler(action);
  });
}

void HeadlessBackend::tray_click(const std::string& tray_id, const std::string& item_id) {
  on_loop([&] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->tray_handlers.find(tray_id);
      if (it != m_shared->tray_handlers.end()) handler = it->second;
    }
    if (handler) handler(item_id);
  });
}

void HeadlessBackend::window_menu_click(const std::string& label, const std::string& item_id, bool popup) {
  on_loop([&] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(label);
      if (it != m_shared->windows.end()) handler = popup ? it->second.on_popup_item : it->second.on_menu_item;
    }
    if (handler) handler(item_id);
  });
}

// Subframe navigations are put to the policy too, but only an allowed main-frame navigation
// changes the snapshot and commits a document.
bool HeadlessBackend::navigation(const std::string& label, const std::string& url, bool main_frame) {
  bool allowed = false;
  on_loop([&] {
    WindowDelegate* delegate = nullptr;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(label);
      if (it != m_shared->windows.end()) delegate = it->second.delegate;
    }
    if (!delegate) return;
    allowed = delegate->on_navigation(url, main_frame);
    if (allowed && main_frame) {
      {
        std::lock_guard lock(m_shared->mutex);
        auto& snap = m_shared->windows.at(label).snapshot;
        snap.url = url;
        snap.navigations.push_back(url);
        ++snap.documents;
      }
      delegate->on_document_committed(url);
    }
  });
  return allowed;
}

AssetResponse HeadlessBackend::scheme_request(const std::string& label, const std::string& url) {
  auto reply = std::make_shared<std::promise<AssetResponse>>();
  auto future = reply->get_future();
  bool asked = false;
  on_loop([&] {
    WindowDelegate* delegate = nullptr;
    std::string scheme;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(label);
      if (it != m_shared->windows.end()) delegate = it->second.delegate;
    }
    if (!delegate) return;
    scheme = url.substr(0, url.find(':'));
    WebRequest request;
    request.url = url;
    asked = true;
    delegate->on_scheme_request(scheme, std::move(request), [reply](AssetResponse r) { reply->set_value(std::move(r)); });
  });
  if (!asked) return AssetResponse{404, {}, {}};
  return future.get();
}

// The bridge key defaults to the one in the window's spec, and the label fills both window fields
// of the call. A missing window, an absent delegate or an origin that does not parse sets no
// reply, so the call waits out the full timeout and returns nullopt.
std::optional<PageReply> HeadlessBackend::page_call(const std::string& label, const std::string& origin,
                                                    const std::string& command, InvokeBody body,
                                                    std::optional<std::string> bridge_key,
                                                    std::chrono::milliseconds timeout) {
  auto reply = std::make_shared<std::promise<PageReply>>();
  auto future = reply->get_future();
  on_loop([&] {
    WindowDelegate* delegate = nullptr;
    std::string key;
    {
      std::lock_guard lock(m_shared->mutex);
      auto it = m_shared->windows.find(label);
      if (it == m_shared->windows.end()) return;
      delegate = it->second.delegate;
      key = it->second.snapshot.spec.bridge_key;
    }
    if (!delegate) return;
    auto parsed = Url::parse(origin);
    if (!parsed) return;
    PageCall call{command, bridge_key.value_or(key), *parsed, label, label, std::move(body),
                  Responder([reply](bool ok, json value) { reply->set_value(PageReply{ok, std::move(value)}); })};
    delegate->on_page_call(std::move(call));
  });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Called off the loop thread, this returns only after every task posted before it has run, because
// the queue runs in order. On the loop thread it returns at once.
void HeadlessBackend::sync() {
  on_loop([] {});
}

// ---- Harness ---------------------------------------------------------------------------

Result<std::unique_ptr<Harness>> Harness::start(std::function<void(Builder&)> configure, Context context,
                                                std::shared_ptr<Runtime> runtime) {
  // The application is built on the harness thread, and run() later records that same thread as
  // the loop thread.
  std::unique_ptr<Harness> harness(new Harness());
  Harness* h = harness.get();
  std::promise<Result<void>> built;
  auto built_future = built.get_future();
  // `built` is captured by reference: start() blocks on built_future before returning, and the
  // thread never touches the promise after setting it.
  h->m_thread = std::thread([h, &built, configure = std::move(configure), context = std::move(context),
                             runtime = std::move(runtime)]() mutable {
    auto backend = std::make_unique<HeadlessBackend>();
    h->m_backend = backend.get();
    Builder builder(std::move(backend));
    if (runtime) builder.runtime(std::move(runtime));
    configure(builder);
    auto app = builder.build(std::move(context));
    if (!app) {
      built.set_value(std::move(app).error());
      return;
    }
    h->m_app.emplace(*app);
    built.set_value(Result<void>());
    int code = orbit::run(*h->m_app);
    std::lock_guard lock(h->m_mutex);
    h->m_ended = true;
    h->m_code = code;
    h->m_changed.notify_all();
  });
  // If the build fails, the thread has already returned, so joining it finishes quickly and the
  // build error is passed back.
  auto done = built_future.get();
  if (!done) {
    harness->m_thread.join();
    return std::move(done).error();
  }
  // Wait until the loop runs, so that driver calls go through it.
  while (!h->m_backend->running()) {
    std::lock_guard lock(h->m_mutex);
    if (h->m_ended) break;
    std::this_thread::yield();
  }
  h->m_backend->sync();
  return harness;
}

// Returns nullopt when the loop is still running once the timeout has passed.
std::optional<int> Harness::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_changed.wait_for(lock, timeout, [&] { return m_ended; })) return std::nullopt;
  return m_code;
}

// A loop still running is asked to exit with code 0 before the thread is joined, so the destructor
// does not block on a running application.
Harness::~Harness() {
  if (m_app) {
    bool ended;
    {
      std::lock_guard lock(m_mutex);
      ended = m_ended;
    }
    if (!ended) m_app->exit(0);
  }
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace orbit::headless
