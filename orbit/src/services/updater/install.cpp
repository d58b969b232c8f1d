#include "install.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "orbit/child_process.h"
#include "orbit/format.h"
#include "orbit/log.h"
#include "orbit/tar.h"

extern char** environ;

namespace orbit::updater_detail {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::error_code& ec) { return format("{} (os error {})", ec.message(), ec.value()); }

Result<fs::path> make_temp_folder(const fs::path& base, std::string_view prefix) {
  std::string pattern = (base / format("{}XXXXXX", prefix)).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return make_error(describe(std::error_code(errno, std::generic_category())));
  return fs::path(buffer.data());
}

// Removes the temporary folders when the installation ends, whichever way it ends.
class TemporaryFolders {
 public:
  ~TemporaryFolders() {
    for (const auto& folder : m_folders) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) log::warn(kUpdaterLogTarget, "could not remove {}: {}", folder.string(), ec.message());
    }
  }
  void add(fs::path folder) { m_folders.push_back(std::move(folder)); }

 private:
  std::vector<fs::path> m_folders;
};

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

bool writable_folder(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

// Runs the system's "touch" on the installed bundle so that the desktop notices the new
// version; the outcome does not matter.
void touch(const fs::path& path) {
  std::string program = "touch";
  std::string argument = path.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (spawn_with_default_signals(&pid, "touch", argv, environ, /*search_path=*/true) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Puts the old bundle back after a failed replacement, so that the program still starts.
void restore_backup(const fs::path& backup, const fs::path& installation_path) {
  std::error_code probe, ec;
  if (fs::exists(fs::symlink_status(installation_path, probe))) fs::remove_all(installation_path, ec);
  fs::rename(backup, installation_path, ec);
  if (ec)
    log::error(kUpdaterLogTarget, "could not put the old application back from {}: {}", backup.string(),
               ec.message());
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::string privileged_move_command(const fs::path& installation_path, const fs::path& extracted) {
  std::string target = shell_quote(installation_path.string());
  return format("rm -rf {} && mv -f {} {}", target, shell_quote(extracted.string()), target);
}

std::string applescript_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

std::string privileged_applescript(std::string_view shell_command) {
  return format("do shell script {} with administrator privileges", applescript_string_literal(shell_command));
}

fs::path temporary_base(const fs::path& installation_path, const fs::path& temp_dir) {
  if (same_file_system(temp_dir, installation_path)) return temp_dir;
  fs::path parent = installation_path.parent_path();
  if (!parent.empty() && same_file_system(parent, installation_path) && writable_folder(parent)) return parent;
  // The privileged fallback moves with mv, which copies across file systems, so the
  // temporary-files folder still serves when the bundle's own folder is not writable.
  return temp_dir;
}

Result<void> install_package(std::span<const uint8_t> package, const InstallPlan& plan) {
  const fs::path& target = plan.installation_path;
  fs::path base = temporary_base(target, plan.temp_dir);
  bool beside_target = base != plan.temp_dir;
  // Folders made beside the bundle are hidden, so that a folder view of /Applications does
  // not show them while the installation runs.
  std::string_view backup_prefix = beside_target ? ".orbit-updater-backup-" : "orbit-updater-backup-";
  std::string_view extract_prefix = beside_target ? ".orbit-updater-extract-" : "orbit-updater-extract-";

  TemporaryFolders folders;
  ORBIT_TRY(fs::path backup_folder, make_temp_folder(base, backup_prefix));
  folders.add(backup_folder);
  ORBIT_TRY(fs::path extracted, make_temp_folder(base, extract_prefix));
  folders.add(extracted);

  ORBIT_TRY_VOID(extract_tar_gz(package, extracted, ExtractOptions{.strip_components = 1}));

  // mkdtemp makes the folder private (0700); the new bundle keeps the old one's access.
  std::error_code ec;
  auto old_status = fs::status(target, ec);
  if (!ec && fs::exists(old_status)) fs::permissions(extracted, old_status.permissions(), ec);
  else fs::permissions(extracted, fs::perms(0755), ec);

  auto rename = [&plan](const fs::path& from, const fs::path& to, std::error_code& error) {
    if (plan.rename)
      plan.rename(from, to, error);
    else
      fs::rename(from, to, error);
  };
  fs::path backup = backup_folder / "current_app";
  rename(target, backup, ec);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    if (!plan.privileged_runner) return make_error(kPrivilegedMoveFailed);
    auto moved = plan.privileged_runner(privileged_move_command(target, extracted));
    if (!moved) {
      log::error(kUpdaterLogTarget, "privileged move failed: {}", moved.error().text());
      return make_error(kPrivilegedMoveFailed);
    }
  } else if (ec) {
    return make_error(describe(ec));
  } else {
    // A leftover at the installation path (something made it after our rename) goes.
    std::error_code probe;
    if (fs::exists(fs::symlink_status(target, probe))) fs::remove_all(target, ec);
    if (!ec) rename(extracted, target, ec);
    if (ec) {
      std::string failure = describe(ec);
      restore_backup(backup, target);
      return make_error(failure);
    }
  }

  touch(target);
  return {};
}

}  // namespace orbit::updater_detail
