#include "orbit/services/notification.h"

namespace orbit {

namespace {

// Replaces the page's Notification object with one that sends the plug-in's "notify"
// command. The gate decides whether a page may use it; a refused call is not awaited.
std::string page_script(bool windows) {
  return std::string(R"JS((function () {
  var internals = window.__ORBIT_INTERNALS__;
  if (!internals) return;
  var isWindows = )JS") + (windows ? "true" : "false") + R"JS(;
  function send(options) {
    try { internals.invoke("plugin:notification|notify", { options: options }).catch(function () {}); } catch (e) {}
  }
  function OrbitNotification(title, options) {
    options = options || {};
    send({ title: String(title), body: options.body === undefined ? undefined : String(options.body) });
  }
  OrbitNotification.permission = "default";
  OrbitNotification.requestPermission = function () {
    return internals.invoke("plugin:notification|request_permission", {});
  };
  OrbitNotification.isWindows = isWindows;
  window.Notification = OrbitNotification;
})();
)JS";
}

class NotificationService final : public Plugin {
 public:
  explicit NotificationService(NotificationOptions options) : m_options(options) {}
  std::string_view name() const override { return "notification"; }
  std::vector<std::string> page_scripts() const override { return {page_script(m_options.windows)}; }

 private:
  NotificationOptions m_options;
};

}  // namespace

std::unique_ptr<Plugin> notification_service(NotificationOptions options) {
  return std::make_unique<NotificationService>(options);
}

void show_notification(const App& app, std::string title, std::string body) {
  NotificationSpec spec;
  spec.app_identifier = app.context().config.identifier;
  spec.title = std::move(title);
  spec.body = std::move(body);
  // The task holds the application (and with it the backend) until it has run, so a
  // notification queued during tear-down never reaches a destroyed backend.
  App handle = app;
  // Delivery failures are ignored: a notification is a courtesy that nothing waits for.
  app.runtime().spawn([handle, spec = std::move(spec)] { (void)handle.backend().show_notification(spec); });
}

}  // namespace orbit
