// Resource handles: the numeric handles by which a page names the images, menus, menu items
// and menu-bar icons that it made in the shell, and the channels through which the shell
// sends a page's objects' events back to it.
//
// Every handle belongs to the web view whose page made it and is good only for calls from
// that web view. A page's handles all go when its top-level document is replaced or its web
// view closes: what they name is released then (a menu-bar icon disappears, a window's menu
// bar goes back to the application menu), and a call that still names one is refused.
//
// Threading: main thread only, as every command handler and document hook runs there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbit/app.h"
#include "orbit/args.h"
#include "orbit/format.h"
#include "orbit/json.h"
#include "orbit/result.h"

namespace orbit {

// An object of the shell that a page holds through a handle.
class Resource {
 public:
  virtual ~Resource() = default;
  // What the object is, as error texts name it ("an image", "a menu").
  virtual std::string_view what() const = 0;
  // The page's handle went (closed, or its document gone). Objects that show something of
  // their own take it away here.
  virtual void on_dropped(App& app) { (void)app; }
};

using Rid = uint32_t;

class ResourceTable {
 public:
  // Makes a handle for `object` in the table of `webview`.
  Rid add(const std::string& webview, std::shared_ptr<Resource> object);
  // The handle that `object` has in `webview`'s table, making one when it has none.
  Rid handle_of(const std::string& webview, const std::shared_ptr<Resource>& object);

  // The object of `rid`, when it belongs to `webview` and is a T. The errors:
  //   "resource id {} not found"                  never made, or closed, or dropped
  //   "resource id {} belongs to another web view"
  //   "resource id {} is not {}"                  of another kind ("an image", ...)
  template <typename T>
  Result<std::shared_ptr<T>> get(const std::string& webview, Rid rid, std::string_view what) const {
    ORBIT_TRY(std::shared_ptr<Resource> object, find(webview, rid));
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) return Error(orbit::format("resource id {} is not {}", rid, what));
    return typed;
  }
  Result<std::shared_ptr<Resource>> find(const std::string& webview, Rid rid) const;
  // The handle that `object` has in `webview`'s table, if any.
  std::optional<Rid> rid_of(const std::string& webview, const Resource* object) const;

  // Drops one handle; the same errors as get().
  Result<void> close(App& app, const std::string& webview, Rid rid);
  // Drops every handle of `webview` and starts its next document generation.
  void drop_all(App& app, const std::string& webview);

  // Counts the replaced documents (and closes) of `webview`, so that a callback made for one
  // document can tell that it is gone.
  uint64_t generation(const std::string& webview) const;
  size_t size() const { return m_entries.size(); }

 private:
  struct Entry {
    std::string webview;
    std::shared_ptr<Resource> object;
  };
  Rid m_next = 1;
  std::map<Rid, Entry> m_entries;
  std::unordered_map<const Resource*, Rid> m_by_object;
  std::map<std::string, uint64_t, std::less<>> m_generations;
};

// A channel that a page passed as an argument, "__CHANNEL__:" and the id of the page's
// callback: messages reach the callback in order, as { index, message }, as long as the
// document that made it is shown. Copies share the message count.
class PageChannel {
 public:
  // Reads the optional argument `key` ("invalid args" texts as for every argument).
  static Result<std::optional<PageChannel>> read(const CommandArgs& args, std::string_view key,
                                                 const std::string& window_label,
                                                 std::shared_ptr<const ResourceTable> table);
  void send(App& app, json message) const;

 private:
  std::string m_window;
  uint32_t m_callback = 0;
  uint64_t m_generation = 0;
  std::weak_ptr<const ResourceTable> m_table;  // the table holds what holds the channel
  std::shared_ptr<uint64_t> m_next = std::make_shared<uint64_t>(0);
};

// The resources plug-in: `close`, and the document hooks that drop a web view's handles.
class ResourcesPlugin final : public Plugin {
 public:
  explicit ResourcesPlugin(std::shared_ptr<ResourceTable> table) : m_table(std::move(table)) {}
  std::string_view name() const override { return "resources"; }
  bool on_command(App& app, const Invocation& call) override;
  void on_document_gone(App& app, const DocumentGone& gone) override;
  void on_window_event(App& app, const Window& window, const WindowEvent& event) override;

 private:
  std::shared_ptr<ResourceTable> m_table;
};

// Replies with the result of a command body: its value, or its error text.
inline void reply_with(const Invocation& call, Result<json> result) {
  if (result) call.resolve(std::move(*result));
  else call.reject(result.error().text());
}

// The argument `key` as a handle (u32).
inline Result<Rid> read_rid(const CommandArgs& args, std::string_view key = "rid") { return args.get<Rid>(key); }

}  // namespace orbit
