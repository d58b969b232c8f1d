// The freedesktop side of desktop integration: the XDG base directories, desktop entries as
// freedesktop.org's Desktop Entry standard writes them, and default applications as the MIME
// Applications Associations standard (mimeapps.list) reads them.
//
// What is implemented:
//   - base directories from XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CONFIG_DIRS, XDG_DATA_DIRS
//     and XDG_CURRENT_DESKTOP, with the standard defaults under HOME;
//   - string escaping and Exec quoting, so that a program path with blanks, quotes or
//     dollar signs runs as that one program and nothing else;
//   - reading and editing the [Default Applications] group of a mimeapps.list, keeping every
//     other line of the file as it is;
//   - replacing a file atomically (temporary file in the same folder, then a rename).
// What is not: the icon theme and menu specifications, [Added Associations] and
// [Removed Associations], and the caches that update-desktop-database builds.
//
// Thread-safety: pure apart from reading the environment and the file system; callable from
// any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit::xdg {

// Base directories. A value that is empty or not an absolute path counts as unset, as the
// base directory rules ask. The homes fail with "unknown path" when HOME cannot be found.
Result<std::filesystem::path> config_home();          // XDG_CONFIG_HOME, else HOME/.config
Result<std::filesystem::path> data_home();            // XDG_DATA_HOME, else HOME/.local/share
std::vector<std::filesystem::path> config_dirs();     // XDG_CONFIG_DIRS, else /etc/xdg
std::vector<std::filesystem::path> data_dirs();       // XDG_DATA_DIRS, else /usr/local/share:/usr/share
// XDG_CURRENT_DESKTOP split at ":", in ASCII lower case, empty names dropped.
std::vector<std::string> current_desktops();

// Whether `id` can name a desktop entry file: 1 to 255 bytes of ASCII letters, digits, ".",
// "_" and "-", not beginning with a digit, a "." or a "-".
bool is_valid_desktop_id_base(std::string_view id);
// Whether `scheme` is a URL scheme (a letter, then letters, digits, "+", "-" and ".").
bool is_valid_url_scheme(std::string_view scheme);

// A value of the types string and localestring as the file holds it: backslash, line feed,
// tab and carriage return escaped, and a leading blank written as "\s".
std::string escape_value(std::string_view text);

// One argument of an Exec key, before the string escaping of escape_value: as it stands when
// it holds no reserved character, else in double quotes with '"', '`', '$' and '\' escaped
// by a backslash; "%" is doubled either way, so that it is never read as a field code.
// Errors: text that is not UTF-8, or that holds a control character other than tab and line
// feed (no launcher can pass those through an Exec key reliably).
Result<std::string> quote_exec_argument(std::string_view argument);

// A desktop entry of type Application. Every text is escaped on writing.
struct DesktopEntry {
  std::string name;
  std::vector<std::string> exec;  // the program path and its arguments
  std::string field_code;         // appended to Exec as it stands, e.g. "%u"; empty: none
  std::string icon;               // an icon name of the theme; empty: no Icon key
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// The entry's text: the group [Desktop Entry] with Type, Name, Exec, Icon, Terminal=false,
// NoDisplay and MimeType, one key per line, ending with a line feed. Errors: those of
// quote_exec_argument, or an entry without a program.
Result<std::string> render(const DesktopEntry& entry);

// Replaces the file at `path` with `content`: writes a temporary file in the same folder,
// flushes it to disk and renames it over the old one, so that a reader sees the old or the
// new content, never a part. A symbolic link at `path` is followed, so that the file it names
// is replaced and the link stays. A new file gets `mode` (before the file-creation mask); a
// replaced one keeps its mode. Errors: the system's text.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// The whole file, or nothing when it does not exist. Only a regular file of at most 1 MiB is
// read, without blocking on a pipe. Errors: the system's text or the reason for any other
// outcome (a folder, a pipe, a device, a larger file), so that a file that could not be read
// is never taken for an empty one.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path);

// Creates `dir` and its missing parents with the permissions 0700 of the base directory
// rules (existing folders are left as they are). Errors: the system's text.
Result<void> create_directories(const std::filesystem::path& dir);

// The desktop IDs of the [Default Applications] entry for `mime_type` in the text of a
// mimeapps.list, in their order; empty when there is none.
std::vector<std::string> default_applications(std::string_view mimeapps, std::string_view mime_type);

// The text of a mimeapps.list with `desktop_id` as the first default for `mime_type`: the
// other defaults for that type follow it, every other line stays as it is, and the group or
// the key is added when missing.
std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view desktop_id);

// The file of an installed desktop entry: "applications" under the data home, then under
// each data directory; an ID with a "-" is also looked up as a sub-folder ("vendor-app.desktop"
// as "vendor/app.desktop"). None: no such entry.
std::optional<std::filesystem::path> find_desktop_entry(std::string_view desktop_id);

// The default application for `mime_type` as the desktop resolves it: the mimeapps.list files
// of the configuration home, the configuration directories, then the "applications" folders
// of the data home and the data directories, each with the current desktops' own
// "<desktop>-mimeapps.list" before the common one; the first listed ID whose entry is
// installed wins. None: no default.
std::optional<std::string> default_application(std::string_view mime_type);

}  // namespace orbit::xdg
