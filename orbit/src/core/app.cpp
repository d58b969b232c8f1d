/*
 * The core's side of a running application: it moves work onto the backend's loop thread, receives
 * the backend's window callbacks through WindowImpl, and backs the public App, Window and MenuItem
 * handles. Tasks posted before a backend exists wait in early_tasks until adopt_backend() hands
 * them over in posting order. Handles reach windows and trays by label or id inside tasks run on
 * the main thread. Commands are queued without waiting; queries wait for their answer and return a
 * fallback when the application, the loop or the window is gone. Window events fan out to
 * plug-ins, then to the window-event hook, and as named events to the pages; listeners and managed
 * states each have a mutex of their own.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "app_impl.h"
#include "orbit/assets.h"
#include "orbit/log.h"
#include "page_values.h"

namespace orbit {

namespace {
// Log target of every plug-in failure reported below.
constexpr std::string_view kTarget = "orbit";
}

// ---- AppImpl -------------------------------------------------------------------------

void AppImpl::post(std::function<void()> task) {
  // Once a backend has been published, tasks go straight to it without taking the lock.
  if (Backend* made = live_backend.load(std::memory_order_acquire)) {
    made->post(std::move(task));
    return;
  }
  std::lock_guard lock(early_mutex);
  // The backend may have been adopted since the first look; the lock orders this task
  // after the ones that adopt_backend() handed over.
  if (Backend* made = live_backend.load(std::memory_order_acquire)) made->post(std::move(task));
  else early_tasks.push_back(std::move(task));
}

// The backend is stored first and then, under the lock, the early tasks are handed over in order
// before the pointer is published. A post() racing with this either lands in early_tasks before
// the handover or, on its locked second look, sees the published pointer after the handover, so
// posting order is kept.
void AppImpl::adopt_backend(std::unique_ptr<Backend> made) {
  backend = std::move(made);
  std::lock_guard lock(early_mutex);
  for (auto& task : early_tasks) backend->post(std::move(task));
  early_tasks.clear();
  live_backend.store(backend.get(), std::memory_order_release);
}

// On the main thread `fn` runs inline, before this returns; callers there must expect the work to
// be done already.
void AppImpl::on_main_async(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return;
  }
  post(std::move(fn));
}

// Once the loop has ended, nothing runs: the caller keeps whatever fallback result it prepared.
void AppImpl::on_main_sync(const std::function<void()>& fn) {
  if (on_main()) {
    if (!loop_ended.load()) fn();
    return;
  }
  // Another thread waits for the main thread also before the loop runs: the task is queued
  // behind the set-up hook and the work posted before it, and runs in that order once the
  // loop is ready. Run here, it would read the windows and icons while the main thread is
  // still making them, and find what set-up makes missing.
  if (loop_ended.load()) return;
  // Shared between the waiter and the posted task so that the mutex and flag outlive whichever of
  // the two finishes last.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto wait = std::make_shared<Wait>();
  post([wait, &fn] {
    fn();
    std::lock_guard lock(wait->mutex);
    wait->finished = true;
    wait->done.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  // A loop that ends while we wait never runs the task; stop waiting then. The task holds a
  // reference to `fn`, so it must not run after we return: the backend drops queued tasks
  // once its loop has ended.
  while (!wait->finished) {
    if (loop_ended.load()) return;
    // Waiting in 50 ms slices rechecks loop_ended without needing a notification; a loop that ends
    // without running the task releases the waiter within about 50 ms.
    wait->done.wait_for(lock, std::chrono::milliseconds(50));
  }
}

// Null for an unknown label; the pointer stays valid until window_destroyed() takes the entry out
// of the map.
WindowImpl* AppImpl::find_window(std::string_view label) {
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second.get();
}

void AppImpl::dispatch_window_event(const std::string& label, const WindowEvent& event) {
  // A backend may report a window's first size while it is still building the window (GTK
  // allocates the widgets as it shows them). The plug-ins and the hook have not been told of
  // the window yet, and what they would read of it is empty: a window's events reach them
  // only once its creation is complete.
  WindowImpl* impl = find_window(label);
  // A window without a backend window is one whose create_window() call has not yet returned,
  // because create_window() sets `window` only after the backend answers.
  if (!impl || !impl->window) return;
  App app = handle();
  Window window(weak_from_this(), label);
  // A throwing plug-in is logged and skipped, so the other plug-ins and the hook still run; the
  // hook always comes last.
  for (Plugin* plugin : plugins.all()) {
    try {
      plugin->on_window_event(app, window, event);
    } catch (const std::exception& e) {
      log::error(kTarget, "plug-in {} failed on a window event: {}", plugin->name(), e.what());
    }
  }
  if (window_event_hook) window_event_hook(app, window, event);
}

// The same fan-out for a document that has gone away, without a hook.
void AppImpl::document_gone(const DocumentGone& gone) {
  App app = handle();
  for (Plugin* plugin : plugins.all()) {
    try {
      plugin->on_document_gone(app, gone);
    } catch (const std::exception& e) {
      log::error(kTarget, "plug-in {} failed when a document went away: {}", plugin->name(), e.what());
    }
  }
}

// Page events for a window are addressed to its web-view window target, so only listeners with a
// matching label or an any-target receive them.
void AppImpl::emit_window_event(const std::string& label, std::string_view event, json payload) {
  handle().emit_to(EventTarget::webview_window(label), std::string(event), std::move(payload));
}

// Unknown labels are ignored; the window closes only when no handler set `prevent`.
void AppImpl::request_close(const std::string& label) {
  WindowImpl* w = find_window(label);
  if (!w) return;
  bool prevent = false;
  w->on_close_requested(prevent);
  if (!prevent) {
    // The delegate may have been destroyed by a handler; look the window up again.
    if (WindowImpl* again = find_window(label); again && again->window) again->window->close();
  }
}

// Removing the last window starts an exit with code 0 unless one is already under way.
void AppImpl::window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // Keep the backend window alive until this call returns: it is the caller.
  std::unique_ptr<WindowImpl> gone = std::move(it->second);
  windows.erase(it);
  if (windows.empty() && !exiting.load()) begin_exit(0, false);
  // The empty task only owns the WindowImpl, so it is destroyed on a later loop turn, after the
  // backend callback that led here has returned; std::function needs a copyable callable, hence
  // the shared_ptr.
  post([gone = std::shared_ptr<WindowImpl>(std::move(gone))] {});
}

// The exchange on `exiting` lets only the first request run: after exit(2), a later restart()
// finds it set, so restart_requested stays false and the code remains 2. Plug-ins hear on_exit
// before the backend is asked to quit.
void AppImpl::begin_exit(int code, bool restart) {
  on_main_async([self = shared_from_this(), code, restart] {
    if (self->exiting.exchange(true)) return;
    if (restart) self->restart_requested.store(true);
    App app = self->handle();
    for (Plugin* plugin : self->plugins.all()) {
      try {
        plugin->on_exit(app);
      } catch (const std::exception& e) {
        log::error(kTarget, "plug-in {} failed at exit: {}", plugin->name(), e.what());
      }
    }
    self->backend->quit(code);
  });
}

// ---- WindowImpl (the core's side of a backend window) ---------------------------------

bool WindowImpl::on_navigation(const std::string& url, bool main_frame) {
  (void)main_frame;
  // Without a hook every navigation is followed, unparsable ones included; with one, an unparsable
  // address is refused before the hook sees it.
  if (!on_navigation_hook) return true;
  // An address that the URL parser refuses never reaches the hook and is not followed.
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  App handle = app->handle();
  return on_navigation_hook(handle, *parsed);
}

// Any other scheme, or a context without assets, gets a 404 with a text/plain header and no body
// set here.
void WindowImpl::on_scheme_request(const std::string& scheme, WebRequest request, WebResponder respond) {
  if (scheme != kLocalScheme || !app->context.assets) {
    AssetResponse missing;
    missing.status = 404;
    missing.headers.push_back({"Content-Type", "text/plain"});
    respond(std::move(missing));
    return;
  }
  // Each request is answered by its own task; the provider is immutable and shared.
  app->runtime->spawn([assets = app->context.assets, origin = origin, url = std::move(request.url),
                       respond = std::move(respond)] { respond(local_asset_response(url, origin, *assets)); });
}

// The pages hear of a close request before the program's own handlers decide on it; they
// cannot keep the window open or close it themselves.
void WindowImpl::on_close_requested(bool& prevent) {
  app->emit_window_event(label, window_events::kCloseRequested, nullptr);
  app->dispatch_window_event(label, WindowEvent(WindowEventKind::CloseRequested, &prevent));
}

// The reported coordinates are not used: the page event carries the outer position and scale read
// back from traits(), and no page event is sent while the backend window is not yet set.
void WindowImpl::on_moved(int, int) {
  app->dispatch_window_event(label, WindowEvent(WindowEventKind::Moved));
  if (!window) return;
  WindowTraits t = window->traits();
  app->emit_window_event(label, window_events::kMoved, page_values::position(t.outer.x, t.outer.y, t.scale));
}

// The page event carries the inner size, the web view's area, converted with the current scale.
void WindowImpl::on_resized(unsigned, unsigned) {
  app->dispatch_window_event(label, WindowEvent(WindowEventKind::Resized));
  if (!window) return;
  WindowTraits t = window->traits();
  app->emit_window_event(label, window_events::kResized, page_values::size(t.inner.width, t.inner.height, t.scale));
}

// Plug-ins see one Focused kind for both gaining and losing focus; only the page event tells them
// apart.
void WindowImpl::on_focus_changed(bool focused) {
  app->dispatch_window_event(label, WindowEvent(WindowEventKind::Focused));
  app->emit_window_event(label, focused ? window_events::kFocus : window_events::kBlur, nullptr);
}

// The size is converted with the scale the event reports, not the one traits() returns; plug-ins
// and the hook are not told of scale changes.
void WindowImpl::on_scale_changed(double scale) {
  if (!window) return;
  WindowTraits t = window->traits();
  app->emit_window_event(label, window_events::kScaleChanged,
                         {{"scaleFactor", scale}, {"size", page_values::size(t.inner.width, t.inner.height, scale)}});
}

void WindowImpl::on_theme_changed(bool dark) {
  app->emit_window_event(label, window_events::kThemeChanged, dark ? "dark" : "light");
}

void WindowImpl::on_drag_drop(const DragDropEvent& event) {
  // A drag reported before the backend window is set is converted with a scale of 1.0.
  double scale = window ? window->traits().scale : 1.0;
  json position = page_values::position(event.x, event.y, scale);
  switch (event.kind) {
    case DragDropEvent::Kind::Enter:
      app->emit_window_event(label, window_events::kDragEnter, {{"paths", event.paths}, {"position", position}});
      return;
    case DragDropEvent::Kind::Over:
      app->emit_window_event(label, window_events::kDragOver, {{"position", position}});
      return;
    case DragDropEvent::Kind::Drop:
      app->emit_window_event(label, window_events::kDragDrop, {{"paths", event.paths}, {"position", position}});
      return;
    case DragDropEvent::Kind::Leave: app->emit_window_event(label, window_events::kDragLeave, nullptr); return;
  }
}

// Order: the page event, then plug-ins and the hook, then the current document is reported gone
// with webview_closed set (document 0 means none was committed), then removal from the map.
void WindowImpl::on_destroyed() {
  app->emit_window_event(label, window_events::kDestroyed, nullptr);
  app->dispatch_window_event(label, WindowEvent(WindowEventKind::Destroyed));
  if (uint64_t gone = std::exchange(document, 0)) app->document_gone({label, label, gone, /*webview_closed=*/true});
  app->window_destroyed(label);
}

// Each commit takes the next id from next_document. Since 0 stands for no document, the first
// commit reports nothing gone; when a window holding document 5 commits 6, document 5 is reported
// gone with webview_closed false.
void WindowImpl::on_document_committed(const std::string&) {
  uint64_t previous = std::exchange(document, app->next_document++);
  if (previous) app->document_gone({label, label, previous, /*webview_closed=*/false});
}

// The call is stamped with the document the window holds now, so the gate sees which document sent
// it.
void WindowImpl::on_page_call(PageCall call) {
  call.document = document;
  App handle = app->handle();
  app->gate->handle(handle, std::move(call), app->plugins, app->command_handler);
}

// ---- Window ------------------------------------------------------------------------------

namespace {
// Fire-and-forget: nothing happens when the application has ended, the label is unknown or the
// window is still being created.
template <typename Fn>
void with_window(const std::weak_ptr<AppImpl>& weak, const std::string& label, Fn fn) {
  auto app = weak.lock();
  if (!app) return;
  app->on_main_async([app, label, fn = std::move(fn)] {
    if (WindowImpl* w = app->find_window(label); w && w->window) fn(*w->window);
  });
}

// Returns `fallback` when the application or loop has ended, or the window is missing or not yet
// created.
template <typename T, typename Fn>
T query_window(const std::weak_ptr<AppImpl>& weak, const std::string& label, T fallback, Fn fn) {
  auto app = weak.lock();
  if (!app) return fallback;
  T result = fallback;
  app->on_main_sync([&] {
    if (WindowImpl* w = app->find_window(label); w && w->window) result = fn(*w->window);
  });
  return result;
}
}  // namespace

void Window::show() const { with_window(m_app, m_label, [](BackendWindow& w) { w.show(); }); }
void Window::hide() const { with_window(m_app, m_label, [](BackendWindow& w) { w.hide(); }); }
void Window::unminimize() const { with_window(m_app, m_label, [](BackendWindow& w) { w.unminimize(); }); }
void Window::minimize() const { with_window(m_app, m_label, [](BackendWindow& w) { w.minimize(); }); }
void Window::set_focus() const { with_window(m_app, m_label, [](BackendWindow& w) { w.set_focus(); }); }
void Window::set_size(unsigned width, unsigned height) const {
  with_window(m_app, m_label, [=](BackendWindow& w) { w.set_size(width, height); });
}
void Window::set_position(int x, int y) const {
  with_window(m_app, m_label, [=](BackendWindow& w) { w.set_position(x, y); });
}
void Window::set_maximized(bool maximized) const {
  with_window(m_app, m_label, [=](BackendWindow& w) { w.set_maximized(maximized); });
}
void Window::set_fullscreen(bool fullscreen) const {
  with_window(m_app, m_label, [=](BackendWindow& w) { w.set_fullscreen(fullscreen); });
}
void Window::set_decorations(bool decorated) const {
  with_window(m_app, m_label, [=](BackendWindow& w) { w.set_decorations(decorated); });
}
void Window::evaluate_script(const std::string& script, std::function<void(Result<std::string>)> done) const {
  // A null callback becomes a no-op so the backend can always call it; it is never called when the
  // window is missing.
  if (!done) done = [](const Result<std::string>&) {};
  with_window(m_app, m_label, [script, done = std::move(done)](BackendWindow& w) { w.evaluate_script(script, done); });
}

// Closing goes through request_close(), so the program's handlers can prevent it exactly as they
// can a window-manager request.
void Window::close() const {
  auto app = m_app.lock();
  if (!app) return;
  app->on_main_async([app, label = m_label] { app->request_close(label); });
}

Result<void> Window::navigate(const Url& url) const {
  return query_window<Result<void>>(m_app, m_label, Error("window not found"),
                                    [&](BackendWindow& w) { return w.navigate(url.href()); });
}

WindowGeometry Window::geometry() const {
  return query_window<WindowGeometry>(m_app, m_label, WindowGeometry{}, [](BackendWindow& w) { return w.geometry(); });
}
std::string Window::title() const {
  return query_window<std::string>(m_app, m_label, "", [](BackendWindow& w) { return w.title(); });
}
std::string Window::url() const {
  return query_window<std::string>(m_app, m_label, "", [](BackendWindow& w) { return w.url(); });
}
// True only for a window that is in the map and whose backend window has been created.
bool Window::exists() const {
  return query_window<bool>(m_app, m_label, false, [](BackendWindow&) { return true; });
}
WindowTraits Window::traits() const {
  return query_window<WindowTraits>(m_app, m_label, WindowTraits{}, [](BackendWindow& w) { return w.traits(); });
}
void Window::toggle_devtools() const { with_window(m_app, m_label, [](BackendWindow& w) { w.toggle_devtools(); }); }
bool Window::devtools_open() const {
  return query_window<bool>(m_app, m_label, false, [](BackendWindow& w) { return w.devtools_open(); });
}
// Unlike the other queries, this reads the document of a window still being created; 0 when the
// window is missing or the application has ended.
uint64_t Window::document() const {
  auto app = m_app.lock();
  if (!app) return 0;
  uint64_t id = 0;
  app->on_main_sync([&] {
    if (WindowImpl* w = app->find_window(m_label)) id = w->document;
  });
  return id;
}

Result<void> Window::set_menu(std::optional<std::vector<MenuItemSpec>> menu,
                              std::function<void(const std::string& id)> on_item) const {
  return query_window<Result<void>>(m_app, m_label, Error("window not found"), [&](BackendWindow& w) -> Result<void> {
    BackendWindowMenus* menus = w.menus();
    // Backends whose windows return no menus interface refuse window menus with this error.
    if (!menus) return Error("this window shows no menus of its own");
    menus->set_window_menu(std::move(menu), std::move(on_item));
    return {};
  });
}

Result<void> Window::popup_menu(const std::vector<MenuItemSpec>& menu, std::optional<std::pair<double, double>> at,
                                std::function<void(const std::string& id)> on_item) const {
  return query_window<Result<void>>(m_app, m_label, Error("window not found"), [&](BackendWindow& w) -> Result<void> {
    BackendWindowMenus* menus = w.menus();
    if (!menus) return Error("this window shows no menus of its own");
    return menus->popup_menu(menu, at, std::move(on_item));
  });
}

Result<void> MenuItem::set_text(const std::string& text) const {
  auto app = m_app.lock();
  if (!app) return Error("the application has ended");
  // Off the main thread the change is queued and success is returned at once; a missing tray or a
  // backend failure is then discarded. On the main thread both are returned to the caller.
  if (!app->on_main()) {
    app->on_main_async([app, tray = m_tray_id, id = m_id, text] {
      auto it = app->trays.find(tray);
      if (it != app->trays.end()) (void)it->second.tray->set_item_text(id, text);
    });
    return {};
  }
  auto it = app->trays.find(m_tray_id);
  if (it == app->trays.end()) return Error("tray not found");
  return it->second.tray->set_item_text(m_id, text);
}

// ---- App ---------------------------------------------------------------------------------

const Context& App::context() const { return m_impl->context; }
const PathResolver& App::path() const { return *m_impl->paths; }
Runtime& App::runtime() const { return *m_impl->runtime; }
// Requires an adopted backend: the published pointer is null before adopt_backend().
Backend& App::backend() const { return *m_impl->live_backend.load(std::memory_order_acquire); }
const std::string& App::bridge_key() const { return m_impl->bridge_key; }

// One state per type, keyed by its type_index; a second registration for the same type is silently
// ignored.
void App::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(m_impl->state_mutex);
  m_impl->states.emplace(type, std::move(state));  // the first registration stays
}

// Null when no state of that type was registered.
std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(m_impl->state_mutex);
  auto it = m_impl->states.find(type);
  return it == m_impl->states.end() ? nullptr : it->second;
}

Plugin* App::plugin(std::string_view name) const { return m_impl->plugins.find(name); }

// Runs entirely on the main thread; a label already in use is refused before anything is built.
Result<Window> App::create_window(WindowOptions options) const {
  Result<Window> result = Error("the event loop has ended");
  m_impl->on_main_sync([&] {
    if (m_impl->windows.count(options.label)) {
      result = Error(format("a window with the label `{}` already exists", options.label));
      return;
    }
    WindowSpec spec;
    spec.label = options.label;
    spec.url = options.url;
    spec.title = options.title;
    spec.width = options.width;
    spec.height = options.height;
    spec.min_size = options.min_size;
    spec.visible = options.visible;
    spec.focused = options.focused;
    spec.resizable = options.resizable;
    spec.decorations = options.decorations;
    // Only the local scheme is registered with the web view; on_scheme_request() answers any other
    // with a 404.
    spec.schemes = {std::string(kLocalScheme)};
    spec.icon = m_impl->context.default_window_icon;
    spec.bridge_key = m_impl->bridge_key;
    spec.bridge_pattern = m_impl->context.bridge_pattern;
    // Document-start order: the backend's bridge scripts (added by the backend), the
    // services' page scripts, the context's page-script list, the window's own scripts.
    for (Plugin* plugin : m_impl->plugins.all())
      for (auto& script : plugin->page_scripts()) spec.document_start_scripts.push_back(std::move(script));
    for (std::string_view script : m_impl->context.page_scripts) spec.document_start_scripts.emplace_back(script);
    for (auto& script : options.init_scripts) spec.document_start_scripts.push_back(std::move(script));

    auto impl = std::make_unique<WindowImpl>();
    impl->app = m_impl.get();
    impl->label = options.label;
    // The origin comes from the start address and is what local asset responses are built for.
    impl->origin = window_origin_of(options.url);
    impl->on_navigation_hook = std::move(options.on_navigation);
    WindowImpl* raw = impl.get();
    // The WindowImpl enters the map before the backend builds the window, so callbacks made during
    // creation find it; dispatch_window_event() drops them while `window` is unset, and a failed
    // creation takes the entry out again.
    m_impl->windows.emplace(options.label, std::move(impl));
    auto created = m_impl->backend->create_window(spec, *raw);
    if (!created) {
      m_impl->windows.erase(options.label);
      result = std::move(created).error();
      return;
    }
    raw->window = std::move(created).value();
    Window window(m_impl, options.label);
    App app = *this;
    // Plug-ins hear of the window only after the backend window is in place, so what they query of
    // it is real.
    for (Plugin* plugin : m_impl->plugins.all()) plugin->on_window_created(app, window);
    result = window;
  });
  return result;
}

std::optional<Window> App::window(std::string_view label) const {
  bool found = false;
  m_impl->on_main_sync([&] { found = m_impl->find_window(label) != nullptr; });
  // Existence is checked on the main thread, but the handle is built afterwards; a window closed
  // in between makes the handle's calls fall back.
  if (!found) return std::nullopt;
  return Window(m_impl, std::string(label));
}

std::vector<Window> App::windows() const {
  std::vector<Window> all;
  m_impl->on_main_sync([&] {
    for (auto& [label, w] : m_impl->windows) all.push_back(Window(m_impl, label));
  });
  return all;
}

std::vector<Monitor> App::monitors() const {
  std::vector<Monitor> all;
  m_impl->on_main_sync([&] { all = m_impl->backend->monitors(); });
  return all;
}

std::optional<std::pair<int, int>> App::cursor_position() const {
  std::optional<std::pair<int, int>> position;
  m_impl->on_main_sync([&] { position = m_impl->backend->cursor_position(); });
  return position;
}

Result<void> App::create_tray(TrayOptions options) const {
  Result<void> result = Error("the event loop has ended");
  m_impl->on_main_sync([&] {
    if (m_impl->trays.count(options.id)) {
      result = Error(format("a tray icon with the id `{}` already exists", options.id));
      return;
    }
    TraySpec spec;
    spec.id = options.id;
    spec.icon = std::move(options.icon);
    spec.icon_is_template = options.icon_is_template;
    spec.menu_on_left_click = options.menu_on_left_click;
    spec.menu = options.menu;
    std::weak_ptr<AppImpl> weak = m_impl;
    std::string id = options.id;
    // The click callback looks the tray up by id at click time through a weak pointer, so clicks
    // after the icon is removed or the application ends do nothing.
    auto created = m_impl->backend->create_tray(spec, [weak, id](const std::string& item) {
      auto app = weak.lock();
      if (!app) return;
      auto it = app->trays.find(id);
      if (it == app->trays.end() || !it->second.on_menu_event) return;
      App handle = app->handle();
      it->second.on_menu_event(handle, item);
    });
    if (!created) {
      result = std::move(created).error();
      return;
    }
    TrayImpl tray;
    tray.tray = std::move(created).value();
    // Only the normal items of the menu given here are recorded; tray_item() finds no other ids.
    for (const auto& item : options.menu)
      if (item.kind == MenuItemSpec::Kind::Normal) tray.item_ids.push_back(item.id);
    tray.on_menu_event = std::move(options.on_menu_event);
    m_impl->trays.emplace(options.id, std::move(tray));
    result = Result<void>();
  });
  return result;
}

std::optional<MenuItem> App::tray_item(std::string_view tray_id, std::string_view item_id) const {
  bool found = false;
  m_impl->on_main_sync([&] {
    auto it = m_impl->trays.find(std::string(tray_id));
    if (it == m_impl->trays.end()) return;
    // An unknown tray or item id leaves `found` false and yields no handle.
    for (const auto& id : it->second.item_ids) found = found || id == item_id;
  });
  if (!found) return std::nullopt;
  return MenuItem(m_impl, std::string(tray_id), std::string(item_id));
}

// Any on either side always matches; App matches only App; otherwise labels must agree, after
// which AnyLabel or WebviewWindow on either side matches. For example, an event for web-view
// window "a" reaches an Any listener and a WebviewWindow "a" listener, but not an App listener or
// one for "b".
bool EventTarget::reaches(const EventTarget& listener) const {
  if (kind == Kind::Any || listener.kind == Kind::Any) return true;
  if (kind == Kind::App || listener.kind == Kind::App) return kind == listener.kind;
  if (label != listener.label) return false;
  if (kind == Kind::AnyLabel || listener.kind == Kind::AnyLabel) return true;
  if (kind == Kind::WebviewWindow || listener.kind == Kind::WebviewWindow) return true;
  return kind == listener.kind;
}

namespace {
// Runs `fn` with the icon `tray_id` of `impl` on the main thread.
template <typename Fn>
Result<void> with_tray(AppImpl& impl, std::string_view tray_id, Fn fn) {
  // The fallback error stands when the loop has ended and `fn` never runs.
  Result<void> result = Error("the event loop has ended");
  impl.on_main_sync([&] {
    auto it = impl.trays.find(std::string(tray_id));
    if (it == impl.trays.end()) {
      result = Error(format("tray icon `{}` not found", tray_id));
      return;
    }
    result = fn(it);
  });
  return result;
}
}  // namespace

Result<void> App::remove_tray(std::string_view tray_id) const {
  return with_tray(*m_impl, tray_id, [&](auto it) -> Result<void> {
    // The icon leaves the map before it is destroyed (on this, the main thread), so that
    // nothing it runs on its way out finds the map in the middle of a change.
    TrayImpl gone = std::move(it->second);
    m_impl->trays.erase(it);
    return {};
  });
}

Result<void> App::change_tray(std::string_view tray_id,
                              const std::function<Result<void>(BackendTray&)>& change) const {
  // `change` runs on the main thread against the tray's backend icon; a missing tray gives the
  // not-found error without calling it.
  return with_tray(*m_impl, tray_id, [&](auto it) { return change(*it->second.tray); });
}

uint64_t App::listen(std::string event, EventHandler handler) const {
  return listen_on(EventTarget::any(), std::move(event), std::move(handler));
}

// Ids come from an increasing counter, so each registration gets its own; unlisten() with an
// unknown id does nothing.
uint64_t App::listen_on(EventTarget target, std::string event, EventHandler handler) const {
  std::lock_guard lock(m_impl->listeners_mutex);
  uint64_t id = m_impl->next_listener++;
  m_impl->listeners.emplace(id, AppImpl::Listener{std::move(event), std::move(target), std::move(handler)});
  return id;
}

size_t App::listener_count() const {
  std::lock_guard lock(m_impl->listeners_mutex);
  return m_impl->listeners.size();
}

void App::unlisten(uint64_t id) const {
  std::lock_guard lock(m_impl->listeners_mutex);
  m_impl->listeners.erase(id);
}

size_t App::listener_count(std::string_view event) const {
  std::lock_guard lock(m_impl->listeners_mutex);
  size_t count = 0;
  for (const auto& [id, entry] : m_impl->listeners) count += entry.event == event;
  return count;
}

void App::emit(const std::string& event, json payload) const { emit_to(EventTarget::any(), event, std::move(payload)); }

// Delivery runs inline on the main thread, otherwise it is posted. Matching handlers are copied
// under the lock and called without it, so a handler may listen or unlisten without deadlocking;
// one removed after the copy still receives this event.
void App::emit_to(const EventTarget& target, const std::string& event, json payload) const {
  m_impl->on_main_async([impl = m_impl, target, event, payload = std::move(payload)] {
    std::vector<EventHandler> handlers;
    {
      std::lock_guard lock(impl->listeners_mutex);
      for (auto& [id, entry] : impl->listeners)
        if (entry.event == event && target.reaches(entry.target)) handlers.push_back(entry.handler);
    }
    App app = impl->handle();
    for (auto& handler : handlers) handler(app, payload);
  });
}

void App::post(std::function<void()> task) const { m_impl->post(std::move(task)); }
void App::run_on_main(const std::function<void()>& task) const { m_impl->on_main_sync(task); }
bool App::on_main_thread() const { return m_impl->on_main(); }
void App::exit(int code) const { m_impl->begin_exit(code, false); }
void App::restart() const { m_impl->begin_exit(0, true); }

void App::deliver_page_call(PageCall call) const {
  // The call is stamped with the window's current document; when no window has that label, the
  // document the call already carries is kept.
  m_impl->on_main_async([impl = m_impl, call = std::move(call)]() mutable {
    if (WindowImpl* w = impl->find_window(call.webview_label)) call.document = w->document;
    App app = impl->handle();
    impl->gate->handle(app, std::move(call), impl->plugins, impl->command_handler);
  });
}

}  // namespace orbit
