/*
 * Keeps the plug-ins in the order they were added, behind a recursive mutex, so a callback run by
 * with_plugin can call back into the registry on the same thread without deadlocking. Every lookup
 * by name scans the list and takes the first plug-in with that name.
 */
#include "orbit/gate.h"

namespace orbit {

void PluginRegistry::add(std::unique_ptr<Plugin> plugin) {
  // A null plug-in is ignored rather than stored, so find() and all() never hand out null.
  if (!plugin) return;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_plugins.push_back(std::move(plugin));
}

bool PluginRegistry::with_plugin(std::string_view name, const std::function<void(Plugin&)>& fn) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto& plugin : m_plugins) {
    if (plugin->name() == name) {
      fn(*plugin);
      return true;
    }
  }
  return false;
}

Plugin* PluginRegistry::find(std::string_view name) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto& plugin : m_plugins)
    if (plugin->name() == name) return plugin.get();
  return nullptr;
}

std::vector<Plugin*> PluginRegistry::all() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::vector<Plugin*> out;
  out.reserve(m_plugins.size());
  for (const auto& plugin : m_plugins) out.push_back(plugin.get());
  return out;
}

}  // namespace orbit
