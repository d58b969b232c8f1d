/*
 * Turns capabilities into a shared record of which commands are allowed or denied, and for whom,
 * and answers per call which entries grant it. `lookup` splits a reference into manifest and
 * identifier and finds a permission or a set. `expand` walks sets depth first down to the
 * permissions they reach. `resolve` compiles each label and origin pattern text once and adds, for
 * every reached permission, one entry per origin to the allowed and denied tables under a command
 * key. `find_grant` reads those tables, and an admitting deny always wins over any allow.
 */
#include "orbit/acl.h"

#include <algorithm>
#include <set>

#include "orbit/format.h"
#include "orbit/glob.h"
#include "orbit/urlpattern.h"

namespace orbit::acl {

// ---- Catalogue lookups ----------------------------------------------------------------

const Permission* Manifest::permission(std::string_view identifier) const {
  auto it = permissions.find(identifier);
  return it == permissions.end() ? nullptr : &it->second;
}

const PermissionSet* Manifest::set(std::string_view identifier) const {
  auto it = sets.find(identifier);
  return it == sets.end() ? nullptr : &it->second;
}

// For example, "core:path:default" gives manifest "core:path" and identifier "default", while
// "allow-read" gives the current manifest and "allow-read".
Reference split_reference(std::string_view reference, std::string_view current_manifest) {
  // Manifest keys may themselves hold ":" ("core:path"), identifiers never do, so the last
  // ":" is the one that separates them.
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(current_manifest), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

Result<Resolved> lookup(const Catalogue& catalogue, std::string_view reference, std::string_view current_manifest) {
  Reference ref = split_reference(reference, current_manifest);
  auto manifest = catalogue.find(ref.manifest);
  if (manifest == catalogue.end()) return Error(orbit::format("unknown manifest {}", ref.manifest));
  Resolved out;
  out.manifest_key = manifest->first;
  out.manifest = &manifest->second;
  // The default set is taken only when the manifest has one; otherwise the name falls through to
  // the maps. A name present as both a permission and a set resolves to the permission.
  if (ref.identifier == kDefaultSet && manifest->second.default_set) {
    out.set = &*manifest->second.default_set;
  } else if (const Permission* p = manifest->second.permission(ref.identifier)) {
    out.permission = p;
  } else if (const PermissionSet* s = manifest->second.set(ref.identifier)) {
    out.set = s;
  } else {
    return Error(orbit::format("unknown permission {}", reference));
  }
  return out;
}

namespace {

// `open_sets` is the chain of sets being expanded right now, not every set seen. A set reached
// twice through separate branches is expanded twice, so `out` may hold a permission more than
// once. Members are read relative to their set's manifest, so a bare member name stays in that
// manifest.
Result<void> expand_into(const Catalogue& catalogue, std::string_view reference, std::string_view current_manifest,
                         std::vector<std::string>& open_sets, std::vector<Reached>& out) {
  ORBIT_TRY(Resolved resolved, lookup(catalogue, reference, current_manifest));
  if (resolved.permission) {
    out.push_back({resolved.manifest_key, resolved.permission});
    return {};
  }
  // The set is qualified by its manifest key so that sets of the same identifier in two manifests
  // are not mistaken for one another.
  std::string set_name = resolved.manifest_key + ":" + resolved.set->identifier;
  if (std::find(open_sets.begin(), open_sets.end(), set_name) != open_sets.end())
    return Error(orbit::format("permission set {} contains itself", set_name));
  open_sets.push_back(set_name);
  for (const auto& member : resolved.set->members)
    ORBIT_TRY_VOID(expand_into(catalogue, member, resolved.manifest_key, open_sets, out));
  open_sets.pop_back();
  return {};
}

}  // namespace

Result<std::vector<Reached>> expand(const Catalogue& catalogue, std::string_view reference) {
  std::vector<std::string> open_sets;
  std::vector<Reached> out;
  // An empty current manifest means that a reference without ":" is looked up under the manifest
  // key "".
  ORBIT_TRY_VOID(expand_into(catalogue, reference, {}, open_sets, out));
  return out;
}

// ---- Compiled patterns ------------------------------------------------------------------

struct GlobPattern::Impl {
  Glob glob;
};

GlobPattern::GlobPattern(std::string text, std::unique_ptr<Impl> impl)
    : m_text(std::move(text)), m_impl(std::move(impl)) {}
GlobPattern::~GlobPattern() = default;

Result<std::shared_ptr<const GlobPattern>> GlobPattern::compile(std::string_view text) {
  auto glob = Glob::compile(text);
  if (!glob) return Error(orbit::format("invalid label pattern {}: {}", text, glob.error().text()));
  return std::make_shared<const GlobPattern>(std::string(text), std::make_unique<Impl>(Impl{std::move(*glob)}));
}

bool GlobPattern::matches(std::string_view label) const { return m_impl->glob.matches(label); }

struct OriginPattern::Impl {
  UrlPattern pattern;
};

OriginPattern::OriginPattern(std::string text, std::unique_ptr<Impl> impl)
    : m_text(std::move(text)), m_impl(std::move(impl)) {}
OriginPattern::~OriginPattern() = default;

Result<std::shared_ptr<const OriginPattern>> OriginPattern::compile(std::string_view origin_text) {
  auto pattern = origin_pattern(origin_text);
  if (!pattern) return Error(orbit::format("invalid origin {}: {}", origin_text, pattern.error().text()));
  return std::make_shared<const OriginPattern>(std::string(origin_text),
                                               std::make_unique<Impl>(Impl{std::move(*pattern)}));
}

bool OriginPattern::matches(const Url& address) const { return m_impl->pattern.test(address); }

// ---- Entries and grants -----------------------------------------------------------------

bool Entry::admits(const CallOrigin& origin) const {
  // A local entry admits only local calls. A remote entry needs a non-local call with an address
  // that its compiled origin matches, so a non-local entry without `remote` admits nothing.
  if (local) return origin.local;
  return !origin.local && origin.address && remote && remote->matches(*origin.address);
}

// Matching either a web view pattern or a window pattern is enough; an entry with both lists empty
// matches no labels.
bool Entry::matches_labels(std::string_view webview_label, std::string_view window_label) const {
  for (const auto& p : webviews)
    if (p->matches(webview_label)) return true;
  for (const auto& p : windows)
    if (p->matches(window_label)) return true;
  return false;
}

namespace {
bool same_texts(const std::vector<std::shared_ptr<const GlobPattern>>& a,
                const std::vector<std::shared_ptr<const GlobPattern>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x->text() == y->text(); });
}
}  // namespace

// Compiled patterns are compared by their source text, and the remote origin by its string rather
// than its compiled form.
bool Entry::operator==(const Entry& other) const {
  return local == other.local && remote_origin == other.remote_origin && scope == other.scope &&
         same_texts(windows, other.windows) && same_texts(webviews, other.webviews);
}

std::vector<const Entry*> find_grant(const Record& record, std::string_view command, const CallOrigin& origin,
                                     std::string_view webview_label, std::string_view window_label) {
  std::vector<const Entry*> grant;
  // A deny is checked against the origin only, not the labels, and any admitting deny empties the
  // grant whatever the allowed table holds.
  if (auto denied = record.denied.find(command); denied != record.denied.end()) {
    for (const Entry& entry : denied->second)
      if (entry.admits(origin)) return grant;
  }
  auto allowed = record.allowed.find(command);
  if (allowed == record.allowed.end()) return grant;
  grant.reserve(allowed->second.size());
  for (const Entry& entry : allowed->second)
    if (entry.admits(origin) && entry.matches_labels(webview_label, window_label)) grant.push_back(&entry);
  return grant;
}

// ---- Resolution -------------------------------------------------------------------------

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // For example, manifest "core:window" with command "title" gives "plugin:window|title", and "fs"
  // with "read" gives "plugin:fs|read". The 8 reserved is the length of "plugin:" plus "|".
  if (manifest_key == kAppManifestKey) return std::string(command);
  constexpr std::string_view kCorePrefix = "core:";
  std::string_view plugin = manifest_key;
  if (plugin.substr(0, kCorePrefix.size()) == kCorePrefix) plugin.remove_prefix(kCorePrefix.size());
  std::string key;
  key.reserve(8 + plugin.size() + command.size());
  key.append("plugin:").append(plugin).append("|").append(command);
  return key;
}

namespace {

// Compiles each distinct pattern text once; entries share the compiled pattern.
class PatternCache {
 public:
  // Only successful compiles are cached; a bad text returns its error and is compiled again the
  // next time it is asked for.
  Result<std::shared_ptr<const GlobPattern>> glob(const std::string& text) {
    if (auto it = m_globs.find(text); it != m_globs.end()) return it->second;
    ORBIT_TRY(auto compiled, GlobPattern::compile(text));
    m_globs.emplace(text, compiled);
    return compiled;
  }
  Result<std::shared_ptr<const OriginPattern>> origin(const std::string& text) {
    if (auto it = m_origins.find(text); it != m_origins.end()) return it->second;
    ORBIT_TRY(auto compiled, OriginPattern::compile(text));
    m_origins.emplace(text, compiled);
    return compiled;
  }

 private:
  std::map<std::string, std::shared_ptr<const GlobPattern>> m_globs;
  std::map<std::string, std::shared_ptr<const OriginPattern>> m_origins;
};

}  // namespace

// Scope ids start at 1 and each reached permission with a scope takes a new one, even the same
// permission reached twice. Any failing pattern or reference aborts the whole resolution.
Result<std::shared_ptr<const Record>> resolve(Catalogue catalogue, std::span<const Capability> capabilities) {
  auto record = std::make_shared<Record>();
  PatternCache patterns;
  uint64_t next_scope = 1;

  for (const Capability& capability : capabilities) {
    Entry base;
    for (const auto& text : capability.windows) {
      ORBIT_TRY(auto p, patterns.glob(text));
      base.windows.push_back(std::move(p));
    }
    for (const auto& text : capability.webviews) {
      ORBIT_TRY(auto p, patterns.glob(text));
      base.webviews.push_back(std::move(p));
    }
    // The entries that one permission of this capability adds per command, in order: the
    // local one first, then one per remote origin.
    std::vector<Entry> per_origin;
    // A capability that is neither local nor remote leaves `per_origin` empty. Its commands then
    // get empty lists, which grant and deny nothing.
    if (capability.local) per_origin.push_back(base);
    for (const auto& origin : capability.remote_origins) {
      Entry remote = base;
      remote.local = false;
      ORBIT_TRY(remote.remote, patterns.origin(origin));
      remote.remote_origin = origin;
      per_origin.push_back(std::move(remote));
    }

    for (const auto& reference : capability.permissions) {
      auto reached = expand(catalogue, reference);
      if (!reached)
        return Error(orbit::format("capability {}: {}", capability.identifier, reached.error().text()));
      for (const Reached& r : *reached) {
        std::optional<uint64_t> scope;
        if (r.permission->has_scope()) {
          scope = next_scope++;
          json stored = json::object();
          // An absent allow or deny list is stored as an empty array, so a stored scope always has
          // both keys.
          stored["allow"] = r.permission->scope_allow.value_or(std::vector<json>{});
          stored["deny"] = r.permission->scope_deny.value_or(std::vector<json>{});
          record->command_scopes.emplace(*scope, std::move(stored));
        }
        auto add = [&](CommandTable& table, const std::vector<std::string>& commands) {
          for (const auto& command : commands) {
            auto& list = table[command_key(r.manifest_key, command)];
            // Each command's list gets its own copy of every origin entry, stamped with this
            // permission's scope.
            for (Entry entry : per_origin) {
              entry.scope = scope;
              list.push_back(std::move(entry));
            }
          }
        };
        add(record->allowed, r.permission->allow);
        add(record->denied, r.permission->deny);
      }
    }
  }

  // This is read before the catalogue is moved into the record below.
  record->app_commands_restricted = catalogue.find(kAppManifestKey) != catalogue.end();
  record->catalogue = std::move(catalogue);
  return std::shared_ptr<const Record>(std::move(record));
}

}  // namespace orbit::acl
