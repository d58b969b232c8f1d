// Private state of an application. Everything here belongs to the main thread unless a
// member says otherwise.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "orbit/app.h"
#include "orbit/gate.h"

namespace orbit {

struct WindowImpl;

struct TrayImpl {
  std::unique_ptr<BackendTray> tray;
  std::vector<std::string> item_ids;
  std::function<void(App&, const std::string&)> on_menu_event;
};

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  // Made by Builder::build after the plug-ins' set-up; null before. Main thread. Other
  // threads read `live_backend`, which is set once the backend exists; tasks posted before
  // wait in `early_tasks` and go to the backend, in order, when it is adopted.
  std::unique_ptr<Backend> backend;
  std::atomic<Backend*> live_backend{nullptr};
  std::mutex early_mutex;
  std::vector<std::function<void()>> early_tasks;
  Context context;
  std::unique_ptr<PathResolver> paths;
  std::shared_ptr<Runtime> runtime;
  std::string bridge_key;
  PluginRegistry plugins;
  std::unique_ptr<Gate> gate;

  SetupHook setup_hook;
  WindowEventHook window_event_hook;
  CommandHandler command_handler;

  // Any thread.
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowImpl>> windows;
  std::map<std::string, TrayImpl> trays;

  // Any thread.
  std::mutex listeners_mutex;
  struct Listener {
    std::string event;
    EventTarget target;
    App::EventHandler handler;
  };
  std::map<uint64_t, Listener> listeners;
  uint64_t next_listener = 1;

  // Main thread only. Document ids are unique in the process (see Invocation::document()).
  uint64_t next_document = 1;

  std::atomic<std::thread::id> main_thread{};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> exiting{false};
  std::atomic<bool> restart_requested{false};

  App handle() { return App(shared_from_this()); }
  // Queues `task` to run on the main thread, also before the backend exists. Any thread.
  void post(std::function<void()> task);
  // Takes the backend that the build made and hands it the tasks posted before. Main thread.
  void adopt_backend(std::unique_ptr<Backend> made);
  bool on_main() const { return std::this_thread::get_id() == main_thread.load(); }

  // Runs `fn` on the main thread: at once when called there, else queued (not waited for).
  void on_main_async(std::function<void()> fn);
  // Runs `fn` on the main thread and waits; gives up when the loop has ended. Off the main
  // thread before the loop runs, `fn` waits in the queue for the loop.
  void on_main_sync(const std::function<void()>& fn);

  WindowImpl* find_window(std::string_view label);
  void request_close(const std::string& label);
  void window_destroyed(const std::string& label);
  void begin_exit(int code, bool restart);
  void dispatch_window_event(const std::string& label, const WindowEvent& event);
  // Tells every plug-in that a document of a web view is gone.
  void document_gone(const DocumentGone& gone);
  // Emits one of the platform's window events to the pages of window `label`.
  void emit_window_event(const std::string& label, std::string_view event, json payload);
};

struct WindowImpl final : WindowDelegate {
  AppImpl* app = nullptr;
  std::string label;
  std::string origin;  // window origin of the start address
  std::function<bool(App&, const Url&)> on_navigation_hook;
  std::unique_ptr<BackendWindow> window;
  uint64_t document = 0;  // the web view's current top-level document, 0 before the first

  bool on_navigation(const std::string& url, bool main_frame) override;
  void on_scheme_request(const std::string& scheme, WebRequest request, WebResponder respond) override;
  void on_close_requested(bool& prevent) override;
  void on_moved(int x, int y) override;
  void on_resized(unsigned width, unsigned height) override;
  void on_focus_changed(bool focused) override;
  void on_destroyed() override;
  void on_page_call(PageCall call) override;
  void on_document_committed(const std::string& url) override;
  void on_scale_changed(double scale) override;
  void on_theme_changed(bool dark) override;
  void on_drag_drop(const DragDropEvent& event) override;
};

}  // namespace orbit
