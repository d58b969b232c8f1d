// Safe extraction of a gzip-compressed tar archive held in memory.
//
// Thread-safety: may be called from any thread; two calls must not extract into the same
// folder at the same time. libarchive's disk writer reads the process umask by setting it
// and restoring it at once, so a file another thread creates at that instant may miss the
// umask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "orbit/result.h"

namespace orbit {

struct ExtractOptions {
  // Leading path components dropped from every entry (and every hard-link target); an entry
  // with no more components than this (the top-level folder itself) is skipped. A leading
  // "." counts as a component, as tar's own --strip-components counts it ("tar -C New.app ."
  // names the top-level folder "."); empty and later "." components name nothing.
  unsigned strip_components = 1;
};

// Unpacks `package` into `dest`, which is created when it does not exist. Files, folders,
// symbolic links and hard links are created with the archive's permission bits and times,
// less the setuid, setgid and world-writable bits; owners are not restored.
//
// The archive is outside input, so every entry is checked before anything is written: an
// entry is refused when its path is absolute or has a ".." component, when it would be
// written through a symbolic link (one that an earlier entry made, or one already in
// `dest`), when it is a device file, FIFO or socket, when a symbolic link's target is
// absolute, would climb out of `dest`, has ".." after a folder name, or passes through a
// symbolic link that the archive did not make, and when a hard link's target is not a
// regular file already extracted inside `dest`.
//
// Fails with a text that names the entry and the reason, or the read error of a broken or
// truncated archive, or the write error (with the system's reason, such as a full disk). Nothing is ever written outside `dest`; what was extracted before the
// failure stays in `dest`, which the caller removes.
Result<void> extract_tar_gz(std::span<const uint8_t> package, const std::filesystem::path& dest,
                            ExtractOptions options = {});

}  // namespace orbit
