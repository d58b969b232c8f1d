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

// The bundle that holds `executable`: the folder two levels above it when the executable's
// own folder is named exactly "MacOS" and lies in a folder "Contents" that holds the file
// "Info.plist"; otherwise none. Looks at the file system.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

// The value of "CFBundleExecutable" in the property list `info_plist` (an XML plist).
Result<std::string> read_bundle_executable(const std::filesystem::path& info_plist);

// Starts <bundle>/Contents/MacOS/<CFBundleExecutable> of the bundle that holds
// `executable`, with `args` (the program path not among them), detached from this
// process. Returns once the new process has been started; the caller then exits.
Result<void> relaunch_from_bundle(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace orbit
