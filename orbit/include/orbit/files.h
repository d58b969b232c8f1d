// Reading and replacing the small files that a program keeps for its user (settings, window
// state, desktop entries), safely against whatever the user's folders hold.
//
// Reading takes regular files only, never waits (a FIFO is opened without blocking and then
// refused) and stops at a size cap, so that a folder, a device, a named pipe or a huge file
// in a file's place costs nothing and never stops the caller. Such a file "exists but cannot
// be read", which callers must tell apart from a missing one: it is not theirs to replace.
//
// Replacing writes a temporary file beside the target, syncs it, renames it over the target
// and syncs the folder, so that a reader or a crash sees the old or the new content, never a
// part. The descriptor is closed on every path and the temporary file removed on failure.
//
// Thread-safety: plain system calls on the caller's thread; callable from any thread. Two
// writers of the same file at once are not supported (they share the temporary name).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "orbit/result.h"

namespace orbit::files {

// The cap for the files that a program reads at start: settings, window state, desktop lists.
inline constexpr std::size_t kSmallFileCap = 1024 * 1024;

struct SmallFile {
  enum class State {
    Absent,      // nothing at the path (or a folder on the way is missing)
    Unreadable,  // something is there, but not a regular file of at most the cap that could be read
    Read,        // `content` holds the whole file
  };
  State state = State::Absent;
  std::string content;
  // Why an unreadable file could not be read: the system's text ("Is a directory" for a
  // folder), or "not a regular file", or "larger than <cap> bytes".
  std::string error;

  bool absent() const { return state == State::Absent; }
  bool unreadable() const { return state == State::Unreadable; }
  bool read() const { return state == State::Read; }
};

// Reads the file at `path` (a symbolic link is followed) when it is a regular file of at most
// `cap` bytes. Never blocks on a FIFO or a device, never reads more than `cap` + 1 bytes.
SmallFile read_small_file(const std::filesystem::path& path, std::size_t cap = kSmallFileCap);

struct ReplaceOptions {
  // A symbolic link at the path: false replaces the link itself with a regular file; true
  // writes through it, to the file it names (links are followed to the end), and keeps it.
  bool follow_link = false;
  // A file that is replaced keeps its permission bits; without this it gets `mode` as well.
  bool keep_mode = true;
  // The permission bits of a new file, before the process's file-creation mask.
  mode_t mode = 0644;
  // When the temporary file cannot be created (a read-only folder holding a writable file),
  // the file is truncated and written in place instead. Not atomic: a failure in the middle
  // of that write leaves a part.
  bool in_place_fallback = false;
};

// Replaces the file at `path` with `content`. The folder must exist. Errors: the system's
// text of the failed step.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          const ReplaceOptions& options = {});

}  // namespace orbit::files
