// Signal connections that are undone before the objects they point into go away.
// Main thread only.
#pragma once

#include <glib-object.h>

#include <utility>
#include <vector>

namespace orbit::gtk {

// Holds a reference to every instance it connected to, so that disconnect_all() never
// touches a finalised object, even when the widget was destroyed in between.
class Signals {
 public:
  Signals() = default;
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;
  ~Signals() { disconnect_all(); }

  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
    gulong id = g_signal_connect(instance, signal, callback, data);
    m_connections.emplace_back(g_object_ref(instance), id);
  }

  void disconnect_all() {
    auto connections = std::move(m_connections);
    m_connections.clear();
    for (auto& [instance, id] : connections) {
      if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
      g_object_unref(instance);
    }
  }

 private:
  std::vector<std::pair<gpointer, gulong>> m_connections;
};

}  // namespace orbit::gtk
