/*
 * Decides the fate of each command a page sends. It checks the bridge key, looks up the ACL grant
 * for the command, origin and labels, then hands an Invocation to the named plug-in or to the
 * app's command handler. A call with a wrong key is only logged to standard error and gets no
 * reply. Every other failure is rejected through the call's responder: a missing grant, an unknown
 * plug-in or command, or a thrown exception.
 */
#include "orbit/gate.h"

#include <cstdio>
#include <exception>

#include "orbit/assets.h"
#include "orbit/format.h"

namespace orbit {

namespace {

// The host of the local page origin ("orbit://localhost" -> "localhost").
constexpr std::string_view kLocalHost = kLocalOrigin.substr(kLocalScheme.size() + 3);

// Compares without an early exit so that the time taken does not tell a page how much of
// a guessed key was right.
bool keys_equal(std::string_view received, std::string_view expected) {
  // A length mismatch is recorded up front, so "ab" against "abc" fails even though the shared
  // bytes match.
  unsigned char diff = received.size() == expected.size() ? 0 : 1;
  // The loop runs over the received length and pads a shorter expected key with zero bytes, so the
  // running time depends only on what the page sent.
  for (size_t i = 0; i < received.size(); ++i) {
    unsigned char e = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(received[i]) ^ e);
  }
  return diff == 0;
}

// The received key goes to standard error as a JSON string, so that whatever a page sent
// stays on one line and cannot pass for other output.
void report_key_mismatch(std::string_view received) {
  std::string line = "orbit: page call dropped, the bridge key did not match; received ";
  // The replace handler swaps bytes that are not valid UTF-8 instead of throwing, so any received
  // key can be reported.
  line += json(std::string(received)).dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

CommandName split_command_name(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  CommandName out;
  // Names without the prefix come back with is_plugin false.
  if (name.substr(0, kPrefix.size()) != kPrefix) return out;
  out.is_plugin = true;
  std::string_view rest = name.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    out.plugin = rest;
    return out;
  }
  out.plugin = rest.substr(0, bar);
  std::string_view after = rest.substr(bar + 1);
  // For "plugin:fs|read|x" the plugin is "fs" and the command "read"; anything after a second bar
  // is dropped.
  out.command = after.substr(0, after.find('|'));
  return out;
}

// A null record becomes an empty default one, so handle can always dereference m_record.
Gate::Gate(std::shared_ptr<const acl::Record> record, std::string bridge_key)
    : m_record(record ? std::move(record) : std::make_shared<const acl::Record>()),
      m_bridge_key(std::move(bridge_key)) {}

bool Gate::is_local_origin(const Url& address) {
  // The other two local forms need nothing here: the frontend address is the local page
  // origin itself, and no custom page protocol is registered besides the platform's own.
  return address.scheme() == kLocalScheme && address.hostname() == kLocalHost;
}

void Gate::handle(App& app, PageCall call, const PluginRegistry& plugins, const CommandHandler& handler) const {
  const bool local = is_local_origin(call.origin);
  const acl::CallOrigin origin{local, local ? nullptr : &call.origin};

  // The key is checked before any ACL lookup, and a mismatch drops the call without answering the
  // responder.
  if (!keys_equal(call.bridge_key, m_bridge_key)) {
    report_key_mismatch(call.bridge_key);
    return;
  }

  std::vector<const acl::Entry*> grant;
  bool app_commands_restricted = false;
  {
    // The lock covers only the grant lookup and the flag read, not the command run that follows.
    std::lock_guard<std::mutex> lock(m_record_lock);
    grant = acl::find_grant(*m_record, call.command, origin, call.webview_label, call.window_label);
    app_commands_restricted = m_record->app_commands_restricted;
  }

  const CommandName name = split_command_name(call.command);
  const bool fetch = call.command == kChannelFetchCommand;
  // The channel fetch command never needs a grant. Local app commands skip it only while app
  // commands are unrestricted.
  const bool needs_grant = !fetch && (name.is_plugin || !local || app_commands_restricted);
  if (needs_grant && grant.empty()) {
    call.responder.reject(orbit::format("Command {} not allowed by ACL", call.command));
    return;
  }

  if (name.is_plugin) {
    std::string plugin_name(name.plugin);
    std::string command(name.command);
    Invocation invocation(command, std::move(call.body), std::move(grant), std::move(call.window_label),
                          std::move(call.webview_label), call.document, call.responder);
    bool taken = false;
    bool found = false;
    try {
      found = plugins.with_plugin(plugin_name, [&](Plugin& plugin) { taken = plugin.on_command(app, invocation); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orbit: plug-in %s failed on %s: %s\n", plugin_name.c_str(), command.c_str(), e.what());
      call.responder.reject(orbit::format("Command {} failed", command));
      return;
    } catch (...) {
      call.responder.reject(orbit::format("Command {} failed", command));
      return;
    }
    // A missing plug-in and a plug-in that declined the command get different rejections.
    if (!found) {
      call.responder.reject(orbit::format("plugin {} not found", plugin_name));
    } else if (!taken) {
      call.responder.reject(orbit::format("Command {} not found", command));
    }
    return;
  }

  Invocation invocation(call.command, std::move(call.body), std::move(grant), std::move(call.window_label),
                        std::move(call.webview_label), call.document, call.responder);
  bool taken = false;
  try {
    // An empty handler counts as not taking the command, so it ends in "not found".
    taken = handler && handler(app, invocation);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbit: command %s failed: %s\n", call.command.c_str(), e.what());
    call.responder.reject(orbit::format("Command {} failed", call.command));
    return;
  } catch (...) {
    call.responder.reject(orbit::format("Command {} failed", call.command));
    return;
  }
  if (!taken) call.responder.reject(orbit::format("Command {} not found", call.command));
}

}  // namespace orbit
