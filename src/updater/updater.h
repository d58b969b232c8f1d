// The shell's self-update: the start-up check, the user-started check, and the download
// and installation of a found update. Every function here runs as a task on a worker of
// the run time (never on the main thread) and blocks on the network; none of them reports
// a failure to its caller: failures are logged and, where the user is waiting, announced.
#pragma once

#include <optional>

#include "orbit/app.h"
#include "orbit/services/updater.h"

namespace halvenor {

inline constexpr const char* kUpdaterTarget = "halvenor_desktop_lib::updater";

// A checker for this check: the configured endpoints, or the one address that the
// environment variable HALVENOR_UPDATER_URL names (read anew on every call). Nothing, after
// one WARN record, when that address is not an https URL or the checker cannot be built.
std::optional<orbit::UpdateChecker> build_updater(const orbit::App& app);

// Once per run, when `auto_check_updates` is on. Installs a found update at once when
// `auto_download` (the `auto_download_updates` setting at start) is on, else announces it.
void check_updates_on_startup(orbit::App app, bool auto_download);

// Started by the menu item "check-updates" and by the deep link halvenor://update: tells
// the user every outcome and installs a found update without asking.
void check_updates_interactive(orbit::App app);

// Downloads, verifies and installs `update`, then restarts the program. Returns only when
// the installation failed (after its record and notification), or at once when another
// installation runs or the restart is under way.
//
// One installation runs at a time: a check asked for while one runs ends at once without a
// check of its own (one INFO record). Before the restart is asked for, the checks that
// still run on other workers are waited for, and none starts after it.
void download_and_install_update(orbit::App app, const orbit::Update& update);

}  // namespace halvenor
