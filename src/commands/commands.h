// The shell's page command dispatcher and its settings commands.
//
// The platform hands every page command without the "plugin:" prefix that passed the
// command gate to `command_dispatch`, on the main thread, one call at a time. A command of
// the shell reads its arguments first (the first failing argument decides the reply and
// nothing else happens), then runs to its end synchronously and settles the call: with a
// JSON value, or with one of the fixed error texts "open failed", "autostart failed",
// "unknown key", "lock", or a text of the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orbit/app.h"
#include "orbit/ipc.h"
#include "orbit/json.h"
#include "orbit/result.h"

namespace halvenor {

inline constexpr const char* kCommandsTarget = "halvenor_desktop_lib::commands";

// True when `call` names one of the shell's commands; it has then run and been answered.
// False otherwise: the call stays unanswered here and the platform replies
// "Command {} not found".
bool command_dispatch(orbit::App& app, const orbit::Invocation& call);

// What command_dispatch does without the invocation record: nothing when `name` is none of
// the shell's commands, else the reply (a JSON value, or the error text). The members of
// an object reply are in their fixed order.
std::optional<orbit::Result<orbit::ordered_json>> run_command(orbit::App& app, std::string_view name,
                                                               const orbit::InvokeBody& body);

// The fixed reply of `desktop_info`: platform, processor and the package version.
orbit::ordered_json desktop_info_reply(const std::string& version);

// A path as text; invalid UTF-8 sequences become U+FFFD.
std::string path_to_text(const std::string& native);

}  // namespace halvenor
