// The permission record of the page bridge: the manifest catalogue, the command access
// table, the denied-command table, the scope stores and the application-commands flag.
// Built once with the application context; read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbit/json.h"

namespace orbit::acl {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::vector<json>> scope_allow;
  std::optional<std::vector<json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;  // references, in the catalogue's order
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::optional<json> global_scope_schema;
  std::map<std::string, Permission> permissions;   // byte order of identifiers
  std::map<std::string, PermissionSet> sets;        // named sets
};

using Catalogue = std::map<std::string, Manifest>;  // byte order of manifest keys

// Compiled patterns live behind opaque pointers so that this header stays light.
class GlobPattern;
class OriginPattern;

struct Entry {
  bool local = true;                                  // origin kind
  std::shared_ptr<const OriginPattern> remote;        // set when !local
  std::string remote_origin;                          // the origin text it was built from
  std::vector<std::shared_ptr<const GlobPattern>> windows;
  std::vector<std::shared_ptr<const GlobPattern>> webviews;
  std::optional<uint64_t> scope;
};

using CommandTable = std::map<std::string, std::vector<Entry>>;

struct Record {
  Catalogue catalogue;
  CommandTable allowed;
  CommandTable denied;
  std::map<uint64_t, json> command_scopes;
  json global_scope = json::object();
  bool app_commands_restricted = false;  // the application-commands flag
};

}  // namespace orbit::acl
