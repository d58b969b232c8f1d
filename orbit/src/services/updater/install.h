// Replacing the application bundle with the content of a verified package.
//
// Thread-safety: plain functions; call install_package on a worker (it blocks on the disk
// and, for the privileged fallback, on the user).
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <span>
#include <string>
#include <string_view>

#include "orbit/result.h"
#include "orbit/services/updater.h"

namespace orbit::updater_detail {

inline constexpr const char* kPrivilegedMoveFailed = "Failed to move the new app into place";

struct InstallPlan {
  std::filesystem::path installation_path;
  std::filesystem::path temp_dir;  // the user's temporary-files folder
  PrivilegedRunner privileged_runner;  // may be empty: then a refused rename fails
  // The rename of the bundle and of the new content; tests wrap it to inject failures.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)> rename;
};

// `text` as one single-quoted shell word: every "'" becomes "'\''".
std::string shell_quote(std::string_view text);
// Deletes the installation path and, only if that worked, moves the extracted folder there.
std::string privileged_move_command(const std::filesystem::path& installation_path,
                                    const std::filesystem::path& extracted);
// `text` as an AppleScript string literal: quoted, with "\" and '"' escaped.
std::string applescript_string_literal(std::string_view text);
// The AppleScript that runs `shell_command` with administrator privileges.
std::string privileged_applescript(std::string_view shell_command);

// The folder in which the two temporary folders are made: `temp_dir` when it lies on the
// installation path's file system, else the folder that holds the installation path (when
// it can be written), so that the backup and the move stay single renames.
std::filesystem::path temporary_base(const std::filesystem::path& installation_path,
                                     const std::filesystem::path& temp_dir);

// Installs an already verified package (gzip-compressed tar whose entries lie under one
// top-level folder) at plan.installation_path. On failure the old bundle stays in place;
// both temporary folders are gone whatever the outcome.
Result<void> install_package(std::span<const uint8_t> package, const InstallPlan& plan);

}  // namespace orbit::updater_detail
