// The permission record of the page bridge: the manifest catalogue, the command access
// table, the denied-command table, the scope stores and the application-commands flag.
//
// An application describes what its pages may call with capabilities (which windows, which
// origins, which permissions) over a catalogue of manifests (one per plug-in: its
// permissions and permission sets). `resolve` turns both into the tables that the command
// gate reads; it runs once while the application context is built, and the record is
// read-only afterwards, so it may be shared between threads without a lock.
//
// Ownership: a Record owns its catalogue and its compiled patterns; the entries of its
// tables share compiled patterns through shared pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/json.h"
#include "orbit/result.h"
#include "orbit/url.h"

namespace orbit::acl {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::vector<json>> scope_allow;
  std::optional<std::vector<json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint64_t> version;

  bool has_scope() const { return scope_allow.has_value() || scope_deny.has_value(); }
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;  // references, in the catalogue's order
};

inline constexpr std::string_view kDefaultSet = "default";

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::optional<json> global_scope_schema;
  std::map<std::string, Permission, std::less<>> permissions;  // byte order of identifiers
  std::map<std::string, PermissionSet, std::less<>> sets;      // named sets

  const Permission* permission(std::string_view identifier) const;
  const PermissionSet* set(std::string_view identifier) const;  // named sets only
};

using Catalogue = std::map<std::string, Manifest, std::less<>>;  // byte order of manifest keys

// The key under which an application would put the manifest of its own commands. Commands of
// that manifest are keyed by their bare name; its presence turns the application-commands
// flag on.
inline constexpr std::string_view kAppManifestKey = "__app__";

// A reference to a permission or permission set, as set members and capabilities write it:
// a bare identifier names an entry of the current manifest; otherwise everything before the
// last ":" is the manifest key ("core:path:default" is `default` of `core:path`).
struct Reference {
  std::string manifest;
  std::string identifier;
};
Reference split_reference(std::string_view reference, std::string_view current_manifest);

// What a reference names: exactly one of `permission` and `set` is set.
struct Resolved {
  std::string manifest_key;
  const Manifest* manifest = nullptr;
  const Permission* permission = nullptr;
  const PermissionSet* set = nullptr;
};
// "default" names the default set; other identifiers name a permission, else a named set.
// Fails with "unknown manifest {}" or "unknown permission {}" (the reference as written).
Result<Resolved> lookup(const Catalogue& catalogue, std::string_view reference,
                        std::string_view current_manifest = {});

// A permission reached by expanding a reference, with the manifest that holds it.
struct Reached {
  std::string manifest_key;
  const Permission* permission = nullptr;
};
// Expands a reference: a set stands for its members, in member order and recursively.
// Fails on an unknown reference or a set that contains itself.
Result<std::vector<Reached>> expand(const Catalogue& catalogue, std::string_view reference);

// A compiled glob pattern for window and web-view labels, matched case-sensitively against
// the whole label. Immutable; any thread.
class GlobPattern {
 public:
  static Result<std::shared_ptr<const GlobPattern>> compile(std::string_view text);
  ~GlobPattern();
  bool matches(std::string_view label) const;
  const std::string& text() const { return m_text; }

  struct Impl;
  GlobPattern(std::string text, std::unique_ptr<Impl> impl);

 private:
  std::string m_text;
  std::unique_ptr<Impl> m_impl;
};

// A URL pattern compiled from an origin text: the origin's scheme, host and port, with every
// user name, password, path, query and fragment. Immutable; any thread.
class OriginPattern {
 public:
  static Result<std::shared_ptr<const OriginPattern>> compile(std::string_view origin_text);
  ~OriginPattern();
  bool matches(const Url& address) const;
  const std::string& text() const { return m_text; }

  struct Impl;
  OriginPattern(std::string text, std::unique_ptr<Impl> impl);

 private:
  std::string m_text;
  std::unique_ptr<Impl> m_impl;
};

// Where a call comes from, as the gate classifies it.
struct CallOrigin {
  bool local = true;
  const Url* address = nullptr;  // set for a remote call
};

struct Entry {
  bool local = true;                              // origin kind
  std::shared_ptr<const OriginPattern> remote;    // set when !local
  std::string remote_origin;                      // the origin text it was built from
  std::vector<std::shared_ptr<const GlobPattern>> windows;
  std::vector<std::shared_ptr<const GlobPattern>> webviews;
  std::optional<uint64_t> scope;

  // A local entry admits local calls only, a remote one remote calls whose address matches.
  bool admits(const CallOrigin& origin) const;
  // The web-view patterns are tried first; only when none matches, the window patterns.
  bool matches_labels(std::string_view webview_label, std::string_view window_label) const;

  // Equal when kind, origin text, pattern texts and scope are equal.
  bool operator==(const Entry& other) const;
};

using CommandTable = std::map<std::string, std::vector<Entry>, std::less<>>;

struct Record {
  Catalogue catalogue;
  CommandTable allowed;
  CommandTable denied;
  std::map<uint64_t, json> command_scopes;
  json global_scope = json::object();
  bool app_commands_restricted = false;  // the application-commands flag
};

// The entries that grant a call of `command` (as sent) from `origin` in the given web view
// and window: none when the denied-command table has an entry for the command that admits
// the origin, otherwise every entry of the command's list that admits the origin and
// matches the labels, in list order. Empty: no grant.
std::vector<const Entry*> find_grant(const Record& record, std::string_view command, const CallOrigin& origin,
                                     std::string_view webview_label, std::string_view window_label);

// An input of the build: which windows and origins may use which permissions.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  bool local = true;                  // pages of the local page origin are admitted
  std::vector<std::string> remote_origins;
  std::vector<std::string> permissions;  // references
};

// The command key of command `command` of the manifest `manifest_key`:
// "plugin:" + the key without a leading "core:" + "|" + command; the bare command for the
// application's own manifest.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Resolves the capabilities, in order, over the catalogue into a record that owns the
// catalogue. Each permission reached adds, under the key of every command that it allows
// (denies), one entry per admitted origin: the local one first, then the remote origins in
// order. Patterns are compiled here, each distinct text once. Fails on an unknown reference
// or a pattern that does not compile; no partial record is returned.
Result<std::shared_ptr<const Record>> resolve(Catalogue catalogue, std::span<const Capability> capabilities);

}  // namespace orbit::acl
