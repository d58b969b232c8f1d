// The notification service: native notifications of the application, sent under the
// application identifier. Plug-in name "notification".
#pragma once

#include <memory>
#include <string>

#include "orbit/app.h"

namespace orbit {

struct NotificationOptions {
  // Told to the service's page script; this platform is never Windows.
  bool windows = false;
};

std::unique_ptr<Plugin> notification_service(NotificationOptions options = {});

// Shows a notification with a title and a body, nothing else (no sound, icon or action).
// Delivered on a worker of the run time; the outcome is not reported. Any thread.
void show_notification(const App& app, std::string title, std::string body);

}  // namespace orbit
