// Starting the application anew from its bundle, as App::restart() does once the event loop
// has ended. The updater service registers relaunch_from_bundle as the restart handler.
//
// Thread-safety: plain functions; any thread. relaunch_from_bundle starts a process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orbit/result.h"

namespace orbit {

// The bundle that holds `executable`: when the path of the folder that holds it contains
// "Contents/MacOS", the folder two levels above that folder; otherwise none.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

// The value of "CFBundleExecutable" in the property list `info_plist` (an XML plist).
Result<std::string> read_bundle_executable(const std::filesystem::path& info_plist);

// Starts <bundle>/Contents/MacOS/<CFBundleExecutable> of the bundle that holds
// `executable`, with `args` (the program path not among them), detached from this
// process. Returns once the new process has been started; the caller then exits.
Result<void> relaunch_from_bundle(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace orbit
