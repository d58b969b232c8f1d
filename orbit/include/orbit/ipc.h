// The page bridge's calls as the command gate receives them, and the invocation that the
// gate hands to a plug-in or to the application's command handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orbit/json.h"
#include "orbit/result.h"
#include "orbit/url.h"

namespace orbit {

namespace acl { struct Entry; }

// The argument value of a call: a JSON value, or raw bytes.
using InvokeBody = std::variant<json, std::vector<uint8_t>>;

// Settles a page's call exactly once: a JSON value, or an error that the page receives as a
// JSON string. Later calls are ignored. Callable from any thread. Values travel as
// ordered_json, so that a reply whose members have a fixed order reaches the page in it.
class Responder {
 public:
  using Fn = std::function<void(bool ok, ordered_json value)>;
  Responder() = default;
  explicit Responder(Fn fn);
  void resolve(json value) const;
  // Keeps the members in the order they were inserted.
  void resolve_ordered(ordered_json value) const;
  void reject(std::string error) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// One call as the page bridge delivers it to the gate.
struct PageCall {
  std::string command;      // exactly as the page sent it
  std::string bridge_key;   // what the page's transport script sent
  Url origin;               // the calling address (Origin header or frame address)
  std::string webview_label;
  std::string window_label;
  InvokeBody body;
  Responder responder;
  // The web view's document that made the call (see Invocation::document()). The core fills
  // it when the call arrives; a backend leaves it at 0.
  uint64_t document = 0;
};

class Gate;

// A call that passed the gate. Only the gate can make one.
class Invocation {
 public:
  // For a plug-in: the command part; for the application's handler: the full name.
  const std::string& command() const { return m_command; }
  const InvokeBody& body() const { return m_body; }
  // The entries of the command access table that admitted the call (empty when the call
  // needed no grant).
  const std::vector<const acl::Entry*>& grant() const { return m_grant; }
  const std::string& window_label() const { return m_window_label; }
  const std::string& webview_label() const { return m_webview_label; }
  // The id of the calling web view's top-level document: unique in the process, new for
  // every document the web view commits; 0 when the call came before any. Whatever a
  // plug-in keeps for a page under this id it drops in Plugin::on_document_gone().
  uint64_t document() const { return m_document; }
  const Responder& responder() const { return m_responder; }
  void resolve(json value) const { m_responder.resolve(std::move(value)); }
  void resolve_ordered(ordered_json value) const { m_responder.resolve_ordered(std::move(value)); }
  void reject(std::string error) const { m_responder.reject(std::move(error)); }

 private:
  friend class Gate;
  Invocation(std::string command, InvokeBody body, std::vector<const acl::Entry*> grant,
             std::string window_label, std::string webview_label, uint64_t document, Responder responder)
      : m_command(std::move(command)), m_body(std::move(body)), m_grant(std::move(grant)),
        m_window_label(std::move(window_label)), m_webview_label(std::move(webview_label)),
        m_document(document), m_responder(std::move(responder)) {}
  std::string m_command;
  InvokeBody m_body;
  std::vector<const acl::Entry*> m_grant;
  std::string m_window_label;
  std::string m_webview_label;
  uint64_t m_document = 0;
  Responder m_responder;
};

}  // namespace orbit
