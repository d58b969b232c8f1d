/*
 * Keeps the resources that pages hold, each under a numeric id and the label of the web view that
 * owns it, and the channels that carry messages back to a page's callbacks. A reverse map from
 * object to id lets the same object be named by the same id again. Dropping a web view's resources
 * bumps that web view's generation, which each channel records when read, so a channel read before
 * a document was replaced sends nothing afterwards. The plug-in closes one id on the page's
 * "close" command and drops everything when a document is replaced or a window is destroyed.
 */
#include "resources.h"

#include <charconv>

namespace orbit {

// Ids come from a counter that never goes back, so a closed id is not given out again. The reverse
// map points the object at its newest id.
Rid ResourceTable::add(const std::string& webview, std::shared_ptr<Resource> object) {
  Rid rid = m_next++;
  m_by_object[object.get()] = rid;
  m_entries.emplace(rid, Entry{webview, std::move(object)});
  return rid;
}

// An object whose id belongs to another web view gets a second id here.
Rid ResourceTable::handle_of(const std::string& webview, const std::shared_ptr<Resource>& object) {
  if (auto rid = rid_of(webview, object.get())) return *rid;
  return add(webview, object);
}

std::optional<Rid> ResourceTable::rid_of(const std::string& webview, const Resource* object) const {
  auto it = m_by_object.find(object);
  if (it == m_by_object.end()) return std::nullopt;
  auto entry = m_entries.find(it->second);
  if (entry == m_entries.end() || entry->second.webview != webview) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<Resource>> ResourceTable::find(const std::string& webview, Rid rid) const {
  auto it = m_entries.find(rid);
  if (it == m_entries.end()) return Error(orbit::format("resource id {} not found", rid));
  if (it->second.webview != webview) return Error(orbit::format("resource id {} belongs to another web view", rid));
  return it->second.object;
}

Result<void> ResourceTable::close(App& app, const std::string& webview, Rid rid) {
  ORBIT_TRY(std::shared_ptr<Resource> object, find(webview, rid));
  m_entries.erase(rid);
  // Erases the reverse entry only if it still names this id, since a later add of the same object
  // may have moved it.
  if (auto it = m_by_object.find(object.get()); it != m_by_object.end() && it->second == rid) m_by_object.erase(it);
  object->on_dropped(app);
  return {};
}

void ResourceTable::drop_all(App& app, const std::string& webview) {
  // Bumped first, so channels read before this call stop sending.
  ++m_generations[webview];
  std::vector<std::shared_ptr<Resource>> dropped;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (it->second.webview != webview) {
      ++it;
      continue;
    }
    m_by_object.erase(it->second.object.get());
    dropped.push_back(std::move(it->second.object));
    it = m_entries.erase(it);
  }
  // Released once the table is consistent again: what an object does on its way out may
  // look the table up.
  for (auto& object : dropped) object->on_dropped(app);
}

// A web view that was never dropped is at generation 0.
uint64_t ResourceTable::generation(const std::string& webview) const {
  auto it = m_generations.find(webview);
  return it == m_generations.end() ? 0 : it->second;
}

// "__CHANNEL__:42" gives callback 42; a missing value gives no channel. An empty number, a
// trailing "x" or a number past uint32 fails.
Result<std::optional<PageChannel>> PageChannel::read(const CommandArgs& args, std::string_view key,
                                                     const std::string& window_label,
                                                     std::shared_ptr<const ResourceTable> table) {
  ORBIT_TRY(std::optional<std::string> text, args.get<std::optional<std::string>>(key));
  if (!text) return std::optional<PageChannel>();
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  std::string_view rest(*text);
  uint32_t id = 0;
  bool ok = rest.substr(0, kPrefix.size()) == kPrefix;
  if (ok) {
    rest.remove_prefix(kPrefix.size());
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    ok = error == std::errc() && end == rest.data() + rest.size() && !rest.empty();
  }
  if (!ok) return args.wrap(key, args::invalid_value(json(*text), "a channel").text());
  PageChannel channel;
  channel.m_window = window_label;
  channel.m_callback = id;
  channel.m_generation = table->generation(window_label);
  channel.m_table = std::move(table);
  return std::optional<PageChannel>(std::move(channel));
}

void PageChannel::send(App& app, json message) const {
  // The callback ids of a replaced document mean nothing, or something else, in the next.
  auto table = m_table.lock();
  if (!table || table->generation(m_window) != m_generation) return;
  auto window = app.window(m_window);
  if (!window) return;
  // Each send takes the next index from the counter that m_next points to.
  json packet = {{"index", (*m_next)++}, {"message", std::move(message)}};
  // The replace handler turns invalid UTF-8 in the message into replacement characters instead of
  // throwing.
  window->evaluate_script(orbit::format("window.__ORBIT_INTERNALS__.runCallback({}, {})", m_callback,
                                        packet.dump(-1, ' ', true, json::error_handler_t::replace)));
}

bool ResourcesPlugin::on_command(App& app, const Invocation& call) {
  if (call.command() != "close") return false;
  CommandArgs args(call);
  reply_with(call, [&]() -> Result<json> {
    ORBIT_TRY(Rid rid, read_rid(args));
    ORBIT_TRY_VOID(m_table->close(app, call.window_label(), rid));
    return json(nullptr);
  }());
  return true;
}

void ResourcesPlugin::on_document_gone(App& app, const DocumentGone& gone) {
  // Drops here only when the document is replaced and its web view stays open.
  if (!gone.webview_closed) m_table->drop_all(app, gone.webview_label);
}

void ResourcesPlugin::on_window_event(App& app, const Window& window, const WindowEvent& event) {
  // The window's label is used as the web view label whose resources are dropped.
  if (event.kind() == WindowEventKind::Destroyed) m_table->drop_all(app, window.label());
}

}  // namespace orbit
