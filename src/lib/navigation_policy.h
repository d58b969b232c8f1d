// The main window's navigation policy: every navigation of its web view, in any frame, is
// kept in the window, handed to the system's default handler, or blocked.
#pragma once

#include <string_view>

#include "orbit/app.h"
#include "orbit/url.h"

namespace halvenor {

enum class NavDecision { Allow, OpenExternally, Block };

// The decision for a parsed target address, from its scheme, host and port alone. Kept in
// the window: the local page scheme, "about" addresses, http and https addresses of the
// local page host (any port), and addresses whose origin text is exactly `web_origin`.
// Handed to the system: every other http and https address, and tel and mailto addresses.
// Blocked: everything else. Pure; any thread.
NavDecision decide_navigation(const orbit::Url& target, std::string_view web_origin);

// The policy of the window "main", against WEB_ORIGIN: applies decide_navigation, opens
// refused web, tel and mailto addresses with the system's default handler (not waiting for
// it), and writes the log records. True lets the navigation proceed; every refusal is
// false, whether or not the handler could be started. Main thread (the platform calls it
// from the web view's navigation callback); never fails.
bool navigation_policy(orbit::App& app, const orbit::Url& target);

}  // namespace halvenor
