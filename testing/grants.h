// Permission records for tests: the listed commands of the listed core groups, each through
// an allow permission of its own, granted by one capability.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orbit/acl.h"

namespace orbit::testing {

// Manifest keys ("core:menu") with the commands to grant.
using CommandGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The record of `capability` (its permissions are filled in here) over manifests that allow
// exactly the commands of `groups`; null when it does not resolve.
inline std::shared_ptr<const acl::Record> grant(const CommandGroups& groups, acl::Capability capability) {
  acl::Catalogue catalogue;
  for (const auto& [key, commands] : groups) {
    acl::Manifest manifest;
    for (const auto& c : commands) {
      std::string id = "allow-" + c;
      manifest.permissions[id] = acl::Permission{id, {c}, {}, {}, {}, {}, {}};
      capability.permissions.push_back(key + ":" + id);
    }
    catalogue[key] = std::move(manifest);
  }
  auto record = acl::resolve(std::move(catalogue), std::vector<acl::Capability>{std::move(capability)});
  return record ? *record : nullptr;
}

}  // namespace orbit::testing
