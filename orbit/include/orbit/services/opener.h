// The opener service: hands an address or a folder to the system's default handler.
// Plug-in name "opener".
#pragma once

#include <memory>
#include <string>

#include "orbit/app.h"

namespace orbit {

std::unique_ptr<Plugin> opener_service();

// Opens `target` (an address or a path) with its default handler, detached, without
// waiting. Fails only when the handler cannot be started; the error names the cause.
// Any thread.
Result<void> open_with_default_handler(const App& app, const std::string& target);

}  // namespace orbit
