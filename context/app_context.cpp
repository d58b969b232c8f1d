/*
 * Assembles the application's orbit::Context in one pass. configuration() fills the static
 * settings from build-time macros and builds the plug-in object, and build_app_context then adds
 * package data, the permission record, the window icon, the assets and the page scripts. The
 * package version is parsed from the same text as config.version, so the two cannot differ. A
 * version that does not parse, or a permission record that comes back empty, makes the whole build
 * return an error instead of a context.
 */
#include "context/app_context.h"

#include "context/assets.h"
#include "context/page_scripts.h"
#include "context/permissions.h"

namespace halvenor {

namespace {

// Every value here is fixed when the program is compiled; nothing is read at run time.
orbit::Config configuration() {
  orbit::Config config;
  // 1. The configuration's texts.
  config.product_name = HALVENOR_PRODUCT_NAME;
  config.version = HALVENOR_VERSION;
  config.identifier = HALVENOR_IDENTIFIER;
  config.frontend_dist = "../src";
  config.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
  config.minimum_macos_version = "10.13";
  config.minimum_ios_version = "14.0";
  config.rpm_release = "1";
  config.dmg = {660, 400, 180, 170, 480, 170};
  config.global_page_api = true;

  // 2. The plug-in configuration: "deep-link" first, then "updater".
  orbit::ordered_json schemes = orbit::ordered_json::array({"halvenor"});
  orbit::ordered_json desktop = orbit::ordered_json::object();
  desktop["schemes"] = schemes;
  orbit::ordered_json deep_link = orbit::ordered_json::object();
  deep_link["desktop"] = desktop;
  orbit::ordered_json updater = orbit::ordered_json::object();
  updater["endpoints"] = orbit::ordered_json::array({HALVENOR_UPDATE_ENDPOINT});
  updater["pubkey"] = HALVENOR_UPDATE_PUBKEY;
  config.plugins = orbit::ordered_json::object();
  config.plugins["deep-link"] = deep_link;
  config.plugins["updater"] = updater;
  return config;
}

}  // namespace

orbit::Result<orbit::Context> build_app_context(std::shared_ptr<const orbit::AssetProvider> assets) {
  orbit::Context context;
  context.config = configuration();

  // 3. The package information; the version comes from the same text as the configuration's.
  context.package.name = HALVENOR_PRODUCT_NAME;
  // A version that does not parse returns its error from here, before any permission or asset work
  // is done.
  ORBIT_TRY(context.package.version, orbit::SemVer::parse(context.config.version));
  context.package.authors = "";
  context.package.description = HALVENOR_DESCRIPTION;
  context.package.crate_name = "halvenor-desktop";

  // 4-5. The permission record: catalogue, command access table, empty denials and scopes.
  context.permissions = build_permission_record(HALVENOR_WEB_ORIGIN, HALVENOR_DEV_ORIGIN);
  // An empty permission record is treated as a failure of the whole context rather than a context
  // with no permissions.
  if (!context.permissions) return orbit::Error("the permission record could not be built");

  // 6. The record.
  context.default_window_icon = default_window_icon();
  context.bridge_pattern = "brownfield";
  // The caller's provider pointer is moved in, so it is left empty after this call.
  context.assets = std::move(assets);
  context.page_scripts = page_scripts();
  return context;
}

}  // namespace halvenor
