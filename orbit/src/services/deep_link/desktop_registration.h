// Registration of the deep-link schemes with a freedesktop desktop: a per-user desktop entry
// for the running program and the program as the default handler of each scheme's
// "x-scheme-handler/<scheme>" type, so that xdg-open, browsers and file managers start the
// program (or hand over to the running one) for such an address.
//
// Threading: plain file-system calls on the caller's thread (the main thread, once the
// application's set-up has succeeded).
#pragma once

#include <string>
#include <vector>

#include "orbit/app.h"
#include "orbit/result.h"

namespace orbit::deep_link {

struct SchemeHandler {
  std::string identifier;  // the application identifier; the entry is "<identifier>.desktop"
  std::string name;        // the entry's Name
  std::string program;     // the running executable, absolute, links resolved
  std::vector<std::string> schemes;
};

// Registers only where the user has not chosen otherwise: for the schemes that have no
// default handler, or whose default is this entry (its program path possibly stale). For
// those it writes $XDG_DATA_HOME/applications/<identifier>.desktop when it is missing or
// differs from the entry for this program, and makes that entry the default of every such
// scheme that has none, in $XDG_CONFIG_HOME/mimeapps.list (and in a current desktop's own
// list there that names a default, since that list comes first). A scheme served by another
// handler is left to it; when all are, nothing is written. Nothing is written when all is in
// place; every write replaces its file atomically. Gives whether anything was
// written. Errors: an identifier that cannot name a file, a scheme that is no URL scheme, a
// program path that an Exec key cannot hold, or the system's text; a file that could not be
// read is never overwritten.
Result<bool> register_with_desktop(const SchemeHandler& handler);

// The service's start-up step: registers the running program for `schemes` under the
// configuration's identifier and product name, as the event loop's first task after the
// application's set-up hook has succeeded (a start that fails registers nothing). A failure
// is logged as a warning and otherwise ignored; the program runs on, reachable by addresses
// on its command line.
void register_schemes_at_start(const App& app, const std::vector<std::string>& schemes);

}  // namespace orbit::deep_link
