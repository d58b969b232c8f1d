// The main window: its label, the production web origin, the initialisation script with the
// two page globals, and the set-up hook that creates everything the shell owns at run time.
#pragma once

#include <string>
#include <string_view>

#include "orbit/app.h"

namespace halvenor {

// The label of the only window the shell creates.
inline constexpr std::string_view MAIN_WINDOW = "main";

// The production web origin: https, the production host, no port, no path, no trailing "/".
inline constexpr std::string_view WEB_ORIGIN = HALVENOR_WEB_ORIGIN;

// The platform and architecture that the pages are told, and the package version the
// template carries.
inline constexpr std::string_view kDesktopPlatform = "macos";
inline constexpr std::string_view kDesktopArch = "x86_64";

// The initialisation script template: the platform, the architecture and the web origin are
// inserted, in this order, at the three "{}".
inline constexpr std::string_view DESKTOP_INIT_SCRIPT =
    "\n"
    "Object.defineProperty(window, \"__HALVENOR_DESKTOP__\", {\n"
    "  value: Object.freeze({ platform: \"{}\", arch: \"{}\", version: \"0.1.0\" }),\n"
    "  writable: false, configurable: false\n"
    "});\n"
    "window.__HALVENOR_TARGET__ = \"{}\";\n"
    "window.open = function (u) { if (u) window.location.href = String(u); return null; };\n"
    "document.addEventListener(\"click\", function (e) {\n"
    "  var el = e.target instanceof Element ? e.target.closest('a[target=\"_blank\"]') : null;\n"
    "  if (el && el.href) { e.preventDefault(); window.location.href = el.href; }\n"
    "}, true);\n";

// The script with its three values inserted.
std::string desktop_init_script(std::string_view platform, std::string_view arch, std::string_view web_origin);

// The window "main" as set-up creates it.
orbit::WindowOptions main_window_options();

// The set-up hook: runs once on the main thread when the event loop is ready.
orbit::Result<void> setup_app(orbit::App& app);

}  // namespace halvenor
