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

// The policy of the window "main", against WEB_ORIGIN: applies decide_navigation and writes
// the log records. A web, tel or mailto address that the window does not keep is opened
// with the system's default handler (not waiting for it) only when the user asked for the
// navigation or it is the top document's; in a frame it is refused silently, so that a page
// cannot start the user's browser with hidden frames, objects or redirects. A web address
// whose source is not known yet is let go on to its response, where the platform asks
// again; tel and mailto addresses have no response and open only on a user gesture. True
// lets the navigation proceed; every refusal is false, whether or not the handler could be
// started. Main thread (the platform calls it from the web view's navigation callbacks);
// never fails.
bool navigation_policy(orbit::App& app, const orbit::Url& target,
                       orbit::NavigationSource source = orbit::NavigationSource::TopLevel);

}  // namespace halvenor
