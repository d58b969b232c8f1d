// The system calls of the file replacement, behind a small interface so that a test can make
// one of them fail (a full disk, a failing sync) around the real ones.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "orbit/files.h"

namespace orbit::files::detail {

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;
  virtual int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
  virtual ssize_t write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
  virtual int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
  virtual int fsync(int fd) { return ::fsync(fd); }
  virtual int close(int fd) { return ::close(fd); }
  virtual int rename(const char* from, const char* to) { return ::rename(from, to); }
};

// `replace_file` with the given calls.
Result<void> replace_file(SystemCalls& calls, const std::filesystem::path& path, std::string_view content,
                          const ReplaceOptions& options);

}  // namespace orbit::files::detail
