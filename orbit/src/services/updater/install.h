// Replacing the application bundle with the content of a verified package.
//
// Thread-safety: plain functions; call install_package on a worker (it blocks on the disk
// and, for the privileged fallback, on the user).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <span>
#include <string>
#include <string_view>

#include "orbit/result.h"
#include "orbit/services/updater.h"

namespace orbit::updater_detail {

inline constexpr const char* kPrivilegedMoveFailed = "Failed to move the new app into place";

using PathOperation =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>;

struct InstallPlan {
  std::filesystem::path installation_path;
  std::filesystem::path temp_dir;  // the user's temporary-files folder
  PrivilegedRunner privileged_runner;  // may be empty: then an unwritable folder fails the installation
  // The file operations that put the new bundle in place; tests wrap them to inject
  // failures or to slow them down. Empty: rename_path and exchange_paths.
  PathOperation rename;
  PathOperation exchange;
};

// rename(2) as a PathOperation.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
// Swaps two existing paths in one step (renameat2 with RENAME_EXCHANGE). Where the system or
// the file system cannot, `ec` is one for which exchange_unsupported() holds.
void exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b, std::error_code& ec);
bool exchange_unsupported(const std::error_code& ec);

// Whether this process may create and remove entries in `folder`, judged by its effective
// user as the system judges it (a read-only mount counts as not writable).
bool writable_folder(const std::filesystem::path& folder);

// `text` as one single-quoted shell word: every "'" becomes "'\''".
std::string shell_quote(std::string_view text);
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
// The owner of `path` itself (a link is not followed); none when it cannot be read.
std::optional<FileOwner> owner_of(const std::filesystem::path& path);

// Gives the extracted folder to `owner` (when given), then deletes the installation path
// and, only if that worked, moves the extracted folder there.
std::string privileged_move_command(const std::filesystem::path& installation_path,
                                    const std::filesystem::path& extracted, std::optional<FileOwner> owner);
// `text` as an AppleScript string literal: quoted, with "\" and '"' escaped.
std::string applescript_string_literal(std::string_view text);
// The AppleScript that runs `shell_command` with administrator privileges.
std::string privileged_applescript(std::string_view shell_command);

// Fails, with a text that says why, unless `bundle` holds Contents/Info.plist naming, as
// CFBundleExecutable, an executable regular file in Contents/MacOS: what the restart starts.
Result<void> check_new_bundle(const std::filesystem::path& bundle);

// The name prefix of the temporary folders of `role` ("backup" or "extract"). Beside the
// bundle they are hidden and carry the bundle's folder name.
std::string temporary_prefix(const std::filesystem::path& installation_path, bool beside_target,
                             std::string_view role);
// Removes the temporary folders that interrupted installations of this bundle left beside
// it in `base`: folders of this user with this bundle's prefixes that no installation
// holds. Does nothing in the temporary-files folder (`beside_target` false), and nothing
// unless the bundle at the installation path has its Contents/Info.plist.
void remove_stale_folders(const std::filesystem::path& base, const std::filesystem::path& installation_path,
                          bool beside_target);

// The folder in which the two temporary folders are made: `temp_dir` when it lies on the
// installation path's file system, else the folder that holds the installation path (when
// it can be written), so that the backup and the move stay single renames.
std::filesystem::path temporary_base(const std::filesystem::path& installation_path,
                                     const std::filesystem::path& temp_dir);

// Installs an already verified package (gzip-compressed tar whose entries lie under one
// top-level folder) at plan.installation_path. The extracted content must pass
// check_new_bundle before it goes in place. Leftovers of interrupted installations beside
// the bundle are removed first.
//
// When the bundle's folder cannot be written, the privileged runner replaces the bundle,
// and the new bundle gets the old one's owner.
// Otherwise the new bundle goes in place by one exchange with the old, so that the
// installation path holds a whole bundle at every moment; where the system cannot exchange
// two paths, the old bundle is renamed into the backup folder and the new one renamed in.
//
// On failure the old bundle stays in place. Both temporary folders are gone whatever the
// outcome, read-only folders of the package included, with one exception: a temporary
// folder that holds the only copy of the program (the old bundle could not be put back, or
// the privileged command removed it and then failed) is kept, and its path is logged.
Result<void> install_package(std::span<const uint8_t> package, const InstallPlan& plan);

}  // namespace orbit::updater_detail
