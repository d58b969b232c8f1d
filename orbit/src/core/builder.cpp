#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app_impl.h"
#include "orbit/log.h"

namespace orbit {

namespace {

constexpr std::string_view kTarget = "orbit";

RestartHandler& restart_handler() {
  static RestartHandler handler;
  return handler;
}

// A program started with standard input, output or error closed would hand out those
// numbers to the first files, pipes and sockets it opens, and then write its log lines
// (or a library its messages) into them. They are held by /dev/null before anything else
// is opened.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open() gives the lowest free number, which is this one; anything else is not ours.
    if (null >= 0 && null != fd) ::close(null);
  }
}

// 16 bytes from the system's random source, as 32 hexadecimal digits.
std::string draw_bridge_key() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Orbit: the system supplied no random bytes for the page bridge key: %s\n",
                   std::strerror(errno));
      std::exit(101);
    }
    filled += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

MenuItemSpec predefined(MenuAction action, std::string text) {
  MenuItemSpec item;
  item.kind = MenuItemSpec::Kind::Predefined;
  item.action = action;
  item.text = std::move(text);
  return item;
}

MenuItemSpec separator() {
  MenuItemSpec item;
  item.kind = MenuItemSpec::Kind::Separator;
  return item;
}

MenuItemSpec submenu(std::string title, std::vector<MenuItemSpec> children) {
  MenuItemSpec item;
  item.kind = MenuItemSpec::Kind::Submenu;
  item.text = std::move(title);
  item.children = std::move(children);
  return item;
}

}  // namespace

void set_restart_handler(RestartHandler handler) { restart_handler() = std::move(handler); }

std::vector<MenuItemSpec> default_app_menu(const std::string& product) {
  using A = MenuAction;
  return {
      submenu(product, {predefined(A::About, "About " + product), separator(), predefined(A::Services, "Services"),
                        separator(), predefined(A::Hide, "Hide " + product), predefined(A::HideOthers, "Hide Others"),
                        separator(), predefined(A::Quit, "Quit " + product)}),
      submenu("File", {predefined(A::CloseWindow, "Close Window")}),
      submenu("Edit", {predefined(A::Undo, "Undo"), predefined(A::Redo, "Redo"), separator(), predefined(A::Cut, "Cut"),
                       predefined(A::Copy, "Copy"), predefined(A::Paste, "Paste"),
                       predefined(A::SelectAll, "Select All")}),
      submenu("View", {predefined(A::ToggleFullScreen, "Toggle Full Screen")}),
      submenu("Window", {predefined(A::Minimize, "Minimize"), predefined(A::Zoom, "Zoom"), separator(),
                         predefined(A::CloseWindow, "Close Window")}),
      submenu("Help", {}),
  };
}

std::string app_page_url(std::string_view page) {
  std::string root = std::string(kLocalOrigin) + "/";
  if (page == "index.html" || page.empty()) return root;
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return root + std::string(page);
}

Builder::Builder(std::unique_ptr<Backend> backend)
    : Builder(BackendFactory([made = std::make_shared<std::unique_ptr<Backend>>(std::move(backend))] {
        return Result<std::unique_ptr<Backend>>(std::move(*made));
      })) {}

Builder::Builder(BackendFactory make_backend)
    : m_impl(std::make_shared<AppImpl>()), m_make_backend(std::move(make_backend)) {
  hold_standard_descriptors();
  m_impl->bridge_key = draw_bridge_key();
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  m_pending.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  m_impl->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  m_impl->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  m_impl->window_event_hook = std::move(hook);
  return *this;
}

Builder& Builder::runtime(std::shared_ptr<Runtime> runtime) {
  m_impl->runtime = std::move(runtime);
  return *this;
}

Result<App> Builder::build(Context context) {
  AppImpl& impl = *m_impl;
  impl.main_thread.store(std::this_thread::get_id());
  impl.context = std::move(context);
  impl.paths = std::make_unique<PathResolver>(impl.context.config.identifier);
  if (!impl.runtime) impl.runtime = std::make_shared<Runtime>();
  auto record = impl.context.permissions ? impl.context.permissions : std::make_shared<const acl::Record>();
  impl.gate = std::make_unique<Gate>(record, impl.bridge_key);

  // The platform's own plug-ins come first; the application's follow in registration order.
  for (auto& core : make_core_plugins()) impl.plugins.add(std::move(core));
  impl.plugins.add(make_channel_plugin());
  for (auto& plugin : m_pending) impl.plugins.add(std::move(plugin));
  m_pending.clear();

  App app = impl.handle();
  // A build that fails has no loop to come: threads that wait for the main thread (a
  // hand-over that arrived during the build) stop waiting.
  struct EndUnlessBuilt {
    AppImpl& impl;
    bool built = false;
    ~EndUnlessBuilt() {
      if (!built) impl.loop_ended.store(true);
    }
  } end_unless_built{impl};
  for (Plugin* plugin : impl.plugins.all()) {
    auto done = plugin->setup(app);
    if (!done) return Error(format("plugin {}: {}", plugin->name(), done.error().message));
  }

  // Only now the backend: a launch that a plug-in has ended by this point (a second launch
  // that handed over) never loaded or initialised the toolkit.
  if (!m_make_backend) return Error("no backend");
  auto made = m_make_backend();
  m_make_backend = nullptr;
  if (!made) return Error(format("backend: {}", made.error().message));
  if (!*made) return Error("no backend");
  impl.adopt_backend(std::move(*made));

  std::weak_ptr<AppImpl> weak = m_impl;
  // A logout, a closed terminal or a service manager ends the program the way its quit
  // does: the plug-ins' exit steps run (the window state is saved) and the status is 0.
  impl.backend->watch_exit_signals([weak] {
    if (auto self = weak.lock()) self->begin_exit(0, false);
  });
  impl.backend->set_app_menu(default_app_menu(impl.context.package.name.empty() ? impl.context.config.product_name
                                                                                 : impl.context.package.name),
                             [weak](MenuAction action) {
                               auto self = weak.lock();
                               if (!self) return;
                               if (action == MenuAction::Quit) {
                                 self->begin_exit(0, false);
                               } else if (action == MenuAction::CloseWindow) {
                                 // The focused window, or the only one.
                                 std::string target;
                                 for (auto& [label, w] : self->windows)
                                   if (w->window && (w->window->geometry().focused || self->windows.size() == 1))
                                     target = label;
                                 if (!target.empty()) self->request_close(target);
                               }
                             });
  end_unless_built.built = true;
  return app;
}

int run(App& app) {
  AppImpl& impl = app.impl();
  impl.main_thread.store(std::this_thread::get_id());
  impl.loop_running.store(true);
  int code = impl.backend->run([&impl] {
    App handle = impl.handle();
    if (impl.context.assets) impl.context.assets->embedded_asset_setup(handle);
    if (impl.setup_hook) {
      // An exception out of the hook is a failed set-up like an error it returns; left to the
      // main queue, it would only be logged, and the program would run on without its window.
      std::optional<std::string> failure;
      try {
        auto done = impl.setup_hook(handle);
        if (!done) failure = done.error().message;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      if (failure) {
        // The same status as every other start-up failure.
        std::fprintf(stderr, "Failed to setup app: %s\n", failure->c_str());
        std::fflush(stderr);
        std::exit(101);
      }
    }
  });
  impl.loop_ended.store(true);
  impl.loop_running.store(false);
  if (impl.restart_requested.load()) {
    if (auto& handler = restart_handler()) {
      auto done = handler();
      if (!done) log::error(kTarget, "failed to restart app: {}", done.error().message);
    }
    std::fflush(stdout);
    std::exit(0);
  }
  return code;
}

}  // namespace orbit
