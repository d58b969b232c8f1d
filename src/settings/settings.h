// The settings store: seven user settings in "settings.json" in the application's
// per-user configuration folder.
//
// The file is read once at set-up (`load_settings`), the values then live in
// `SettingsState`, and every change is written back by `save_settings` while the caller
// holds the state's lock. Saving replaces the file atomically (temporary file in the same
// folder, flushed to disk, renamed over the old one), so a crash or a full disk in the
// middle of a save leaves either the old or the new settings, never a damaged file. Nothing
// the user had in the file is lost: a file that cannot be read is never replaced, and the
// bytes of one that could not be parsed are kept beside it.
//
// Threading: the functions here are reentrant; `SettingsState` is shared through the
// application's state registry and guarded by its mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orbit/app.h"
#include "orbit/lock.h"
#include "orbit/result.h"

namespace halvenor {

inline constexpr const char* kSettingsTarget = "halvenor_desktop_lib::settings";
inline constexpr const char* kSettingsFileName = "settings.json";
// Appended to the file's name for the copy of a damaged file that a save keeps.
inline constexpr const char* kDamagedSuffix = ".bad";

struct DesktopSettings {
  bool autostart = false;
  bool close_to_tray = true;
  bool notifications_enabled = true;
  bool notification_sound = true;
  bool auto_check_updates = true;
  bool auto_download_updates = false;
  bool first_close_hint_shown = false;

  bool operator==(const DesktopSettings&) const = default;
};

// The seven keys in declaration order (which is also the order of the file's members).
inline constexpr std::string_view kSettingKeys[] = {
    "autostart",          "close_to_tray",         "notifications_enabled", "notification_sound",
    "auto_check_updates", "auto_download_updates", "first_close_hint_shown",
};

// The field of `settings` named by `key` (exact byte comparison), or null.
bool* setting_field(DesktopSettings& settings, std::string_view key);
bool setting_value(const DesktopSettings& settings, std::size_t index);

struct SettingsState {
  orbit::Mutex<DesktopSettings> settings;
};

// Parses the file's text. Never fails: text that is not valid UTF-8 or that breaks any
// rule gives all seven defaults. Accepted forms:
//   - an object: members named exactly as the keys (case matters) set those settings,
//     other members are ignored, missing members keep their defaults; a value that is not
//     a boolean or a key that occurs twice fails the parse;
//   - an array of at most seven booleans in declaration order (the program never writes
//     one); a short array leaves the remaining settings at their defaults, a longer one or
//     one with another value fails the parse.
// Only blanks, tabs, line feeds and carriage returns may surround the value.
DesktopSettings parse_settings(std::string_view text);
// The same rules; nothing when the text breaks them.
std::optional<DesktopSettings> try_parse_settings(std::string_view text);

// The file's text: pretty-printed with two-blank indents, members in declaration order,
// no line feed after the closing brace.
std::string serialize_settings(const DesktopSettings& settings);

// The compact form that `get_desktop_settings` replies with.
std::string settings_to_compact_json(const DesktopSettings& settings);

// Reads and parses a file; a missing or unreadable file gives the defaults. Only a regular
// file of at most 1 MiB is read, without ever blocking.
DesktopSettings read_settings_file(const std::filesystem::path& path);
// Creates the folder (errors ignored) and replaces the file atomically, through a symbolic
// link to the file it names and keeping that file's mode; in place when no temporary file
// may be made in the folder. A file that is there but cannot be read is never replaced (an
// error); one that does not hold valid settings is first copied to the same name with
// `kDamagedSuffix`, replacing an earlier copy. The error is the system's text of the failed
// step.
orbit::Result<void> write_settings_file(const std::filesystem::path& path, const DesktopSettings& settings);

// The file's path in the per-user configuration folder, or nothing when the platform
// cannot name that folder.
std::optional<std::filesystem::path> settings_path(const orbit::App& app);
// Never fails; every failure gives the defaults, silently.
DesktopSettings load_settings(const orbit::App& app);
// The caller holds the SettingsState lock. Failures are logged as WARN records under
// `halvenor_desktop_lib::settings`, never reported to the caller.
void save_settings(const orbit::App& app, const DesktopSettings& settings);

}  // namespace halvenor
