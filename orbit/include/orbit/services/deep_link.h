// The deep-link service: announces addresses of the configured schemes that the system
// opens with the application, as the application event "deep-link://new-url" with a JSON
// array of the addresses. Plug-in name "deep-link"; its configuration entry is
// {"desktop": {"schemes": [...]}}.
//
// On this platform the system hands such an address to a fresh launch of the program as an
// argument. The first instance announces the addresses among its own arguments once the
// event loop runs; a second launch's addresses reach the first through the single-instance
// service instead.
//
// At its set-up the service registers the running program with the desktop as the handler of
// those schemes (a per-user desktop entry named after the application identifier, and the
// default handler in mimeapps.list), unless that is already in place; a failure there is
// logged and the program runs on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orbit/app.h"

namespace orbit {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

std::unique_ptr<Plugin> deep_link_service();

// The schemes the service was configured with (empty before its set-up).
std::vector<std::string> deep_link_schemes(const App& app);

}  // namespace orbit
