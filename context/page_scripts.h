// The page-script list of the application context: the eight scripts that build Orbit's
// global page API, window.__ORBIT__, in every top-level document of every web view.
//
// In list order: the platform's page-API bundle (the object and its twelve frozen
// namespaces), then the bundles of the launch-at-login, deep-link, logging, notification,
// opener, updater and window-state services, each adding its namespace as a read-only,
// non-enumerable property of the object. Each text is one line of plain ASCII JavaScript
// ending with a line feed, made at build time from context/page_scripts/*.js.
#pragma once

#include <span>
#include <string_view>

namespace halvenor {

// The eight scripts, in the order in which they must run. The texts are constants of the
// program's read-only data and live as long as the program. Callable from any thread.
std::span<const std::string_view> page_scripts();

}  // namespace halvenor
