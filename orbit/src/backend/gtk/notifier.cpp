#include "notifier.h"

#include <libnotify/notify.h>

#include <string>
#include <string_view>
#include <system_error>


namespace orbit::gtk {

namespace {

// D-Bus strings cannot hold U+0000, and libnotify would cut the text there; the replacement
// character keeps everything after it.
std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out += "\uFFFD";
    else
      out += c;
  }
  return out;
}

// The body as a server that reads body markup shows it unchanged: the three characters that
// markup gives a meaning to, as entities. Quotes mean nothing outside a tag's attributes.
std::string escape_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether the server reads bodies as markup. Asked for every notification, because another
// server may have taken the bus name since the last one.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap; cap = cap->next)
    if (cap->data && std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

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
    // A notification that cannot be delivered is dropped without a word: delivery is the
    // system's, and its failures are not the caller's to hear about.
    try {
      // The sender's name is the application identifier the caller gives.
      std::string sender = spec.app_identifier.empty() ? "orbit" : spec.app_identifier;
      if (!notify_is_initted()) {
        if (!notify_init(sender.c_str())) continue;
        app_name = sender;
      } else if (sender != app_name) {
        notify_set_app_name(sender.c_str());
        app_name = sender;
      }
      // Texts are shown as given: the title is never markup, the body is escaped for a
      // server that would read it as markup.
      std::string title = without_nul(spec.title);
      std::string body = without_nul(spec.body);
      if (server_reads_body_markup()) body = escape_body_markup(body);
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error) && error) g_error_free(error);
      g_object_unref(n);
    } catch (...) {
    }
  }
  if (notify_is_initted()) notify_uninit();
}

}  // namespace orbit::gtk
