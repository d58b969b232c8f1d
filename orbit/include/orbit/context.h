// The application context: everything the program knows at build time, handed whole to the
// application builder. Read-only once built; shared between threads without a lock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/acl.h"
#include "orbit/assets.h"
#include "orbit/image.h"
#include "orbit/json.h"
#include "orbit/semver.h"

namespace orbit {

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> packaging_icons;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
  std::string rpm_release;
  struct DmgLayout {
    unsigned window_width = 0, window_height = 0;
    int app_x = 0, app_y = 0, link_x = 0, link_y = 0;
  } dmg;
  bool global_page_api = false;
  ordered_json plugins = ordered_json::object();  // plug-in name -> its configuration
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Context {
  Config config;
  PackageInfo package;
  Image default_window_icon;
  std::shared_ptr<const acl::Record> permissions;
  std::string bridge_pattern = "brownfield";
  std::shared_ptr<const AssetProvider> assets;
  std::span<const std::string_view> page_scripts;
};

}  // namespace orbit
