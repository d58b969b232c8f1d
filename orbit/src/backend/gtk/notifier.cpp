#include "notifier.h"

#include <libnotify/notify.h>

#include <exception>
#include <system_error>

#include "orbit/log.h"

namespace orbit::gtk {

namespace {
constexpr std::string_view kTarget = "orbit::backend::gtk";
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_queue.clear();
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

Result<void> Notifier::deliver(NotificationSpec spec) {
  std::lock_guard lock(m_mutex);
  if (m_stopping) return Error("notifications are no longer delivered");
  if (!m_thread.joinable()) {
    try {
      m_thread = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return Error(std::string("cannot start the notification thread: ") + e.what());
    }
  }
  m_queue.push_back(std::move(spec));
  m_wake.notify_one();
  return {};
}

void Notifier::loop() {
  std::string app_name;
  for (;;) {
    NotificationSpec spec;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) break;
      spec = std::move(m_queue.front());
      m_queue.pop_front();
    }
    try {
      // The sender's name is the application identifier the caller gives.
      std::string sender = spec.app_identifier.empty() ? "orbit" : spec.app_identifier;
      if (!notify_is_initted()) {
        if (!notify_init(sender.c_str())) {
          log::warn(kTarget, "notifications are unavailable: libnotify did not start");
          continue;
        }
        app_name = sender;
      } else if (sender != app_name) {
        notify_set_app_name(sender.c_str());
        app_name = sender;
      }
      NotifyNotification* n = notify_notification_new(spec.title.c_str(), spec.body.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        log::warn(kTarget, "a notification was not delivered: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
      }
      g_object_unref(n);
    } catch (const std::exception& e) {
      log::warn(kTarget, "a notification was not delivered: {}", e.what());
    }
  }
  if (notify_is_initted()) notify_uninit();
}

}  // namespace orbit::gtk
