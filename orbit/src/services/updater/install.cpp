#include "install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "orbit/child_process.h"
#include "orbit/format.h"
#include "orbit/log.h"
#include "orbit/restart.h"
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

// Gives the owner full access to `folder` and to every folder below it, so that everything
// in it can be removed: a package may hold read-only folders, and a user who is not root
// cannot delete anything inside those. Symbolic links are never followed. The folders lie
// inside the installation's own temporary folders, which only this user can enter.
void allow_removal(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->symlink_status(kind).type() == fs::file_type::directory) allow_removal(it->path());
  }
}

// Removes `folder` with everything in it, read-only folders of a package included.
void remove_folder(const fs::path& folder) {
  allow_removal(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) log::warn(kUpdaterLogTarget, "could not remove {}: {}", folder.string(), ec.message());
}

// An exclusive lock on a folder for as long as the object lives, so that the clean-up of
// another installation never takes a folder in use for a leftover. Holds nothing when the
// folder cannot be opened.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~FolderLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd;
};

// Removes the temporary folders when the installation ends, whichever way it ends, except
// those that hold the only copy of the program. Each folder is locked while it is in use.
class TemporaryFolders {
 public:
  ~TemporaryFolders() {
    for (auto& [folder, lock] : m_folders) {
      if (!folder.empty()) remove_folder(folder);
      lock.reset();
    }
  }
  void add(fs::path folder) {
    auto lock = std::make_unique<FolderLock>(folder);
    m_folders.emplace_back(std::move(folder), std::move(lock));
  }
  void keep(const fs::path& folder) {
    for (auto& [f, lock] : m_folders)
      if (f == folder) f.clear();
  }

 private:
  std::vector<std::pair<fs::path, std::unique_ptr<FolderLock>>> m_folders;
};

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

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
// Returns false when it could not, and the backup is then the only copy of the program.
bool restore_backup(const fs::path& backup, const fs::path& installation_path, const PathOperation& rename) {
  std::error_code probe, ec;
  if (fs::exists(fs::symlink_status(installation_path, probe))) fs::remove_all(installation_path, ec);
  rename(backup, installation_path, ec);
  if (!ec) return true;
  log::error(kUpdaterLogTarget, "could not put the old application back: {}; it stays in {}", describe(ec),
             backup.string());
  return false;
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

std::string privileged_move_command(const fs::path& installation_path, const fs::path& extracted,
                                    std::optional<FileOwner> owner) {
  std::string target = shell_quote(installation_path.string());
  std::string source = shell_quote(extracted.string());
  // The new bundle was unpacked by the user; left so, it would be the user's to change in
  // a folder that only an administrator may write. Symbolic links are changed themselves,
  // never what they point to.
  std::string chown = owner ? format("chown -R -h {}:{} {} && ", owner->uid, owner->gid, source) : std::string();
  return format("{}rm -rf {} && mv -f {} {}", chown, target, source, target);
}

std::optional<FileOwner> owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileOwner{st.st_uid, st.st_gid};
}

Result<void> check_new_bundle(const fs::path& bundle) {
  auto refuse = [](std::string reason) {
    return make_error(format("the package holds no application bundle that can start: {}", reason));
  };
  std::error_code ec;
  fs::path contents = bundle / "Contents";
  if (!fs::is_directory(fs::symlink_status(contents, ec))) return refuse("it has no folder Contents");
  fs::path plist = contents / "Info.plist";
  if (!fs::is_regular_file(fs::status(plist, ec))) return refuse("it has no file Contents/Info.plist");
  auto name = read_bundle_executable(plist);
  if (!name) return refuse(name.error().text());
  fs::path program = contents / "MacOS" / *name;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(format("its program Contents/MacOS/{} is not a file", *name));
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return refuse(format("its program Contents/MacOS/{} is not executable", *name));
  return {};
}

std::string temporary_prefix(const fs::path& installation_path, bool beside_target, std::string_view role) {
  // Folders made beside the bundle are hidden, so that a folder view of /Applications does
  // not show them while the installation runs, and carry the bundle's name, so that the
  // clean-up of leftovers never touches those of another program in the same folder.
  if (!beside_target) return format("orbit-updater-{}-", role);
  return format(".orbit-updater-{}-{}-", role, installation_path.filename().string());
}

void remove_stale_folders(const fs::path& base, const fs::path& installation_path, bool beside_target) {
  // Only beside the bundle do the names tell this program's folders from others'. A
  // leftover is only a stale copy while the program itself is whole at its place; a folder
  // kept because it holds the only copy must stay for the user to find.
  if (!beside_target) return;
  std::error_code ec;
  if (!fs::is_regular_file(installation_path / "Contents" / "Info.plist", ec)) return;
  const std::string prefixes[] = {temporary_prefix(installation_path, beside_target, "backup"),
                                  temporary_prefix(installation_path, beside_target, "extract")};
  constexpr std::size_t kRandomPart = 6;  // mkdtemp's XXXXXX
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const auto& prefix : prefixes)
      if (name.size() == prefix.size() + kRandomPart && name.starts_with(prefix)) candidates.push_back(it->path());
  }
  for (const auto& folder : candidates) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder that another installation holds is in use, not left over.
    FolderLock lock(folder);
    if (!lock.held()) continue;
    log::info(kUpdaterLogTarget, "removing {}, left by an interrupted installation", folder.string());
    remove_folder(folder);
  }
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

void rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }

void exchange_paths(const fs::path& a, const fs::path& b, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    ec = std::error_code(errno, std::generic_category());
}

bool exchange_unsupported(const std::error_code& ec) {
  // Kernels before 3.15 lack renameat2; file systems without the exchange refuse the flag.
  return ec == std::errc::function_not_supported || ec == std::errc::invalid_argument ||
         ec == std::errc::operation_not_supported || ec == std::errc::not_supported;
}

bool writable_folder(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

fs::path temporary_base(const fs::path& installation_path, const fs::path& temp_dir) {
  if (same_file_system(temp_dir, installation_path)) return temp_dir;
  fs::path parent = installation_path.parent_path();
  if (!parent.empty() && same_file_system(parent, installation_path) && writable_folder(parent)) return parent;
  // The privileged fallback moves with mv, which copies across file systems, so the
  // temporary-files folder still serves when the bundle's own folder is not writable.
  return temp_dir;
}

namespace {

// Hands the replacement to the privileged runner: the system asks the user for an
// administrator's credentials.
Result<void> install_privileged(const InstallPlan& plan, const fs::path& extracted, TemporaryFolders& folders) {
  const fs::path& target = plan.installation_path;
  if (!plan.privileged_runner) return make_error(kPrivilegedMoveFailed);
  // The new bundle gets the owner of the one it replaces (or of the folder that takes it).
  auto owner = owner_of(target);
  if (!owner) owner = owner_of(target.parent_path());
  auto moved = plan.privileged_runner(privileged_move_command(target, extracted, owner));
  if (moved) return {};
  log::error(kUpdaterLogTarget, "privileged move failed: {}", moved.error().text());
  // The command removes the old bundle before it moves the new one in; when it stopped in
  // between, the extraction folder holds the only copy of the program.
  std::error_code probe;
  if (!fs::exists(fs::symlink_status(target, probe)) && fs::exists(fs::symlink_status(extracted, probe))) {
    folders.keep(extracted);
    log::error(kUpdaterLogTarget, "no application is left at {}; the new one stays in {}", target.string(),
               extracted.string());
  }
  return make_error(kPrivilegedMoveFailed);
}

// Renames the old bundle into the backup folder and the new one into its place, for systems
// that cannot exchange two paths. Between the two renames the installation path is empty.
Result<void> install_by_renames(const InstallPlan& plan, const PathOperation& rename, const fs::path& extracted,
                                const fs::path& backup_folder, TemporaryFolders& folders) {
  const fs::path& target = plan.installation_path;
  fs::path backup = backup_folder / "current_app";
  std::error_code ec;
  rename(target, backup, ec);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return install_privileged(plan, extracted, folders);
  if (ec) return make_error(describe(ec));
  // A leftover at the installation path (something made it after our rename) goes.
  std::error_code probe;
  if (fs::exists(fs::symlink_status(target, probe))) fs::remove_all(target, ec);
  if (!ec) rename(extracted, target, ec);
  if (ec) {
    std::string failure = describe(ec);
    if (!restore_backup(backup, target, rename)) folders.keep(backup_folder);
    return make_error(failure);
  }
  return {};
}

}  // namespace

Result<void> install_package(std::span<const uint8_t> package, const InstallPlan& plan) {
  const fs::path& target = plan.installation_path;
  const PathOperation rename = plan.rename ? plan.rename : PathOperation(rename_path);
  const PathOperation exchange = plan.exchange ? plan.exchange : PathOperation(exchange_paths);
  fs::path base = temporary_base(target, plan.temp_dir);
  bool beside_target = base != plan.temp_dir;
  // An installation that was interrupted (the program killed, the computer switched off)
  // leaves its folders behind; beside the bundle they are whole copies of the program.
  remove_stale_folders(base, target, beside_target);

  TemporaryFolders folders;
  ORBIT_TRY(fs::path backup_folder, make_temp_folder(base, temporary_prefix(target, beside_target, "backup")));
  folders.add(backup_folder);
  ORBIT_TRY(fs::path extracted, make_temp_folder(base, temporary_prefix(target, beside_target, "extract")));
  folders.add(extracted);

  ORBIT_TRY_VOID(extract_tar_gz(package, extracted, ExtractOptions{.strip_components = 1}));
  // A bundle that cannot start would leave the user without a program after the restart.
  ORBIT_TRY_VOID(check_new_bundle(extracted));

  // mkdtemp makes the folder private (0700); the new bundle keeps the old one's access.
  std::error_code ec;
  auto old_status = fs::status(target, ec);
  if (!ec && fs::exists(old_status)) fs::permissions(extracted, old_status.permissions(), ec);
  else fs::permissions(extracted, fs::perms(0755), ec);

  // Whether the bundle's folder can be written is asked outright: a rename towards a
  // temporary folder on another file system fails as a cross-device rename before the
  // system looks at the permission.
  fs::path parent = target.parent_path();
  if (!writable_folder(parent.empty() ? fs::path(".") : parent)) {
    ORBIT_TRY_VOID(install_privileged(plan, extracted, folders));
  } else {
    // After the exchange the old bundle stands in the extraction folder's place and goes
    // with the temporary folders.
    exchange(extracted, target, ec);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
      ORBIT_TRY_VOID(install_privileged(plan, extracted, folders));
    } else if (ec && exchange_unsupported(ec)) {
      ORBIT_TRY_VOID(install_by_renames(plan, rename, extracted, backup_folder, folders));
    } else if (ec) {
      return make_error(describe(ec));
    }
  }

  touch(target);
  return {};
}

}  // namespace orbit::updater_detail
