#include "orbit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "orbit/errno_text.h"
#include "system_calls.h"

namespace orbit::files {

namespace fs = std::filesystem;

namespace {

SmallFile unreadable(std::string why) {
  SmallFile file;
  file.state = SmallFile::State::Unreadable;
  file.error = std::move(why);
  return file;
}

std::string too_large(std::size_t cap) { return "larger than " + std::to_string(cap) + " bytes"; }

// The file that a chain of symbolic links at `path` ends at (which may not exist yet).
Result<fs::path> resolve_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return Error(errno_text(errno));
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return Error(ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return Error(errno_text(ELOOP));
}

Result<void> write_all(detail::SystemCalls& calls, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = calls.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes, syncs and closes `fd`; the descriptor is closed whatever fails.
Result<void> write_sync_close(detail::SystemCalls& calls, int fd, std::string_view content,
                              std::optional<mode_t> chmod_to) {
  auto fail = [&](int error) -> Result<void> {
    (void)calls.close(fd);
    return Error(errno_text(error));
  };
  if (chmod_to && calls.fchmod(fd, *chmod_to) != 0) return fail(errno);
  if (auto written = write_all(calls, fd, content); !written) {
    (void)calls.close(fd);
    return written;
  }
  // The data must be on disk before the name points at it, or a crash could leave an empty
  // file behind.
  if (calls.fsync(fd) != 0) return fail(errno);
  if (calls.close(fd) != 0) return Error(errno_text(errno));
  return {};
}

// Makes a rename in `dir` durable. A failure leaves a correct file and is not reported.
void sync_folder(detail::SystemCalls& calls, const fs::path& dir) {
  int fd = calls.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)calls.fsync(fd);
  (void)calls.close(fd);
}

}  // namespace

SmallFile read_small_file(const fs::path& path, std::size_t cap) {
  // Looked at before it is opened: opening a device may already do something.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return unreadable(errno_text(errno));
  }
  if (S_ISDIR(info.st_mode)) return unreadable(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return unreadable("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > cap) return unreadable(too_large(cap));
  // Without blocking, in case something else took the name in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return unreadable(errno_text(errno));
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unreadable("not a regular file");
  }
  SmallFile file;
  file.state = SmallFile::State::Read;
  // One byte more than the cap tells a file that grew past it since the check.
  file.content.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), cap) + 1);
  std::size_t length = 0;
  for (;;) {
    if (length == file.content.size()) {
      if (length > cap) break;
      file.content.resize(std::min(cap + 1, file.content.size() * 2));
    }
    ssize_t n = ::read(fd, file.content.data() + length, file.content.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return unreadable(errno_text(error));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (length > cap) return unreadable(too_large(cap));
  file.content.resize(length);
  return file;
}

Result<void> replace_file(const fs::path& path, std::string_view content, const ReplaceOptions& options) {
  detail::SystemCalls calls;
  return detail::replace_file(calls, path, content, options);
}

Result<void> detail::replace_file(SystemCalls& calls, const fs::path& path, std::string_view content,
                                  const ReplaceOptions& options) {
  fs::path target = path;
  if (options.follow_link) {
    auto resolved = resolve_links(path);
    if (!resolved) return resolved.error();
    target = std::move(*resolved);
  }
  std::optional<mode_t> old_mode;
  struct stat info {};
  if (options.keep_mode && ::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    old_mode = info.st_mode & 07777;

  // One writer per file, so a fixed name is enough; one left by a killed writer is removed.
  // O_EXCL with O_NOFOLLOW: a link planted at that name is never written through.
  const fs::path temporary = target.string() + ".tmp";
  (void)::unlink(temporary.c_str());
  int fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) {
    const int error = errno;
    // A folder that may not be written can still hold a file that may.
    if (options.in_place_fallback && (error == EACCES || error == EPERM)) {
      int in_place = calls.open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode);
      if (in_place < 0) return Error(errno_text(errno));
      return write_sync_close(calls, in_place, content, std::nullopt);
    }
    return Error(errno_text(error));
  }
  if (auto written = write_sync_close(calls, fd, content, old_mode); !written) {
    (void)::unlink(temporary.c_str());
    return written;
  }
  if (calls.rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(temporary.c_str());
    return Error(errno_text(error));
  }
  sync_folder(calls, target.parent_path());
  return {};
}

}  // namespace orbit::files
