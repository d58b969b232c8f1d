#include "orbit/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "dynlib.h"
#include "orbit/format.h"

namespace orbit {
namespace {

namespace fs = std::filesystem;

using Components = std::vector<std::string_view>;

// libarchive is opened with the first extraction (see dynlib.h).
#define ORBIT_LIBARCHIVE_ENTRY_POINTS(X)                                                        \
  X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_pathname)                \
  X(archive_entry_perm) X(archive_entry_set_hardlink) X(archive_entry_set_pathname)            \
  X(archive_entry_set_perm) X(archive_entry_size)                                              \
  X(archive_entry_symlink) X(archive_errno) X(archive_error_string) X(archive_read_data_block) \
  X(archive_read_free) X(archive_read_new) X(archive_read_next_header) X(archive_read_open_memory) \
  X(archive_read_support_filter_gzip) X(archive_read_support_format_tar) X(archive_write_close) \
  X(archive_write_data_block) X(archive_write_disk_new) X(archive_write_disk_set_options)      \
  X(archive_write_finish_entry) X(archive_write_free) X(archive_write_header)
ORBIT_DYNLIB_TABLE(LibArchive, ORBIT_LIBARCHIVE_ENTRY_POINTS);

const LibArchive* open_libarchive(std::string* error) {
  return dynlib::open<LibArchive>(ORBIT_LIBARCHIVE_SONAME, error);
}

// Only reached once open_libarchive() has succeeded.
const LibArchive& la() { return *open_libarchive(nullptr); }

struct ReadFree {
  void operator()(archive* a) const { la().archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { la().archive_write_free(a); }
};

std::string library_error(archive* a) {
  const char* text = la().archive_error_string(a);
  return text ? text : "unknown error";
}

// The disk writer keeps the system's error apart from its own text ("Write failed"), and a
// full disk is only told apart by the former.
std::string disk_error(archive* writer) {
  std::string text = library_error(writer);
  int code = la().archive_errno(writer);
  if (code > 0) {
    std::string reason = std::error_code(code, std::generic_category()).message();
    if (text.find(reason) == std::string::npos) text += ": " + reason;
  }
  return text;
}

// Splits an archive path into its components. Empty and "." components say nothing and are
// dropped, except that a leading "." of an entry path counts as the first component when
// `leading_dot` is set: an archive made with "tar -C New.app ." names its entries
// "./Contents/...", and its "." is the bundle's folder, so dropping it and then the next
// component would unpack the bundle one level too deep.
Components split(std::string_view path, bool leading_dot = false) {
  Components out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (leading_dot && start == 0))) out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const Components& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool has_dotdot(const Components& parts) {
  for (auto part : parts) {
    if (part == "..") return true;
  }
  return false;
}

enum class Kind { Missing, Directory, Symlink, Regular, Other };

Kind kind_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Symlink;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

// One extraction into one folder, used by one thread from start to end.
class Extractor {
 public:
  Extractor(fs::path dest, unsigned strip) : m_dest(std::move(dest)), m_strip(strip) {}

  Result<void> run(std::span<const uint8_t> package);

 private:
  Result<void> extract_entry(archive* reader, archive* writer, archive_entry* entry);
  // Returns the entry's path below `dest` with the leading components dropped, or an empty
  // list for an entry that lies wholly in the dropped part.
  Result<Components> checked_path(std::string_view path, std::string_view what) const;
  Result<void> check_not_through_symlink(const Components& parts, size_t count) const;
  Result<void> check_symlink_target(const Components& link, std::string_view target) const;
  Result<fs::path> check_hardlink_target(std::string_view target) const;
  // Drops the leading components; a leading "." that was not among them names nothing.
  Components strip(const Components& parts) const;

  fs::path m_dest;
  unsigned m_strip;
  std::string m_entry;  // the current entry's path as the archive names it, for errors
  std::unordered_set<std::string> m_links;  // symbolic links made by this archive, below `dest`
};

Error refused(std::string_view entry, std::string_view reason) {
  return Error(format("refused package entry \"{}\": {}", entry, reason));
}

Components Extractor::strip(const Components& parts) const {
  if (parts.size() <= m_strip) return {};
  Components rel(parts.begin() + m_strip, parts.end());
  if (rel.front() == ".") rel.erase(rel.begin());
  return rel;
}

Result<Components> Extractor::checked_path(std::string_view path, std::string_view what) const {
  if (path.starts_with('/')) return refused(m_entry, format("its {} is absolute", what));
  Components parts = split(path, true);
  if (has_dotdot(parts)) return refused(m_entry, format("its {} has a \"..\" component", what));
  return strip(parts);
}

// Every folder on the way to the entry must be a real folder: writing below a symbolic link
// would put the entry wherever the link points.
Result<void> Extractor::check_not_through_symlink(const Components& parts, size_t count) const {
  fs::path path = m_dest;
  for (size_t i = 0; i < count; ++i) {
    path /= parts[i];
    Kind kind = kind_of(path);
    if (kind == Kind::Missing) return {};
    if (kind == Kind::Symlink) {
      return refused(m_entry, format("it would be written through the symbolic link \"{}\"", join(parts, i + 1)));
    }
  }
  return {};
}

// A link's target may climb out of the link's folder with leading ".." components and then
// name folders and files below. A ".." after a name is refused: when that name is itself a
// symbolic link the ".." climbs from wherever it points, which a lexical check cannot see.
// With this form and every link made here checked in turn, all links resolve inside `dest`.
Result<void> Extractor::check_symlink_target(const Components& link, std::string_view target) const {
  if (target.empty()) return refused(m_entry, "its link target is empty");
  if (target.starts_with('/')) return refused(m_entry, format("its link target \"{}\" is absolute", target));
  Components parts = split(target);
  size_t ups = 0;
  while (ups < parts.size() && parts[ups] == "..") ++ups;
  Components names(parts.begin() + ups, parts.end());
  if (has_dotdot(names)) {
    return refused(m_entry, format("its link target \"{}\" has \"..\" after a folder name", target));
  }
  size_t depth = link.size() - 1;
  if (ups > depth) return refused(m_entry, format("its link target \"{}\" leaves the extraction folder", target));

  // Links that were in `dest` before the archive was unpacked may point anywhere.
  Components resolved(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(depth - ups));
  resolved.insert(resolved.end(), names.begin(), names.end());
  fs::path path = m_dest;
  for (size_t i = 0; i < resolved.size(); ++i) {
    path /= resolved[i];
    Kind kind = kind_of(path);
    if (kind == Kind::Missing) break;
    if (kind == Kind::Symlink && !m_links.contains(join(resolved, i + 1))) {
      return refused(m_entry, format("its link target \"{}\" passes through the symbolic link \"{}\", which the "
                                     "package did not make",
                                     target, join(resolved, i + 1)));
    }
  }
  return {};
}

// Hard-link targets are archive paths like entry paths. The target must be a regular file
// that is already in place: a hard link to a symbolic link would follow it on some systems.
Result<fs::path> Extractor::check_hardlink_target(std::string_view target) const {
  if (target.starts_with('/')) return refused(m_entry, format("its hard-link target \"{}\" is absolute", target));
  Components parts = split(target, true);
  if (has_dotdot(parts)) return refused(m_entry, format("its hard-link target \"{}\" has a \"..\" component", target));
  Components rel = strip(parts);
  if (rel.empty()) {
    return refused(m_entry, format("its hard-link target \"{}\" lies outside the extracted content", target));
  }
  ORBIT_TRY_VOID(check_not_through_symlink(rel, rel.size() - 1));
  fs::path path = m_dest;
  for (auto part : rel) path /= part;
  if (kind_of(path) != Kind::Regular) {
    return refused(m_entry, format("its hard-link target \"{}\" is not a file extracted before it", target));
  }
  return path;
}

Result<void> Extractor::extract_entry(archive* reader, archive* writer, archive_entry* entry) {
  const char* raw_path = la().archive_entry_pathname(entry);
  if (!raw_path) return Error("refused package entry: its path cannot be read");
  m_entry = raw_path;

  ORBIT_TRY(Components rel, checked_path(m_entry, "path"));
  if (rel.empty()) return {};  // the top-level folder itself, or something beside it

  const char* hardlink = la().archive_entry_hardlink(entry);
  const char* symlink = la().archive_entry_symlink(entry);
  const mode_t type = la().archive_entry_filetype(entry);
  if (!hardlink) {
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        return refused(m_entry, "device files are not allowed");
      case AE_IFIFO:
        return refused(m_entry, "FIFOs are not allowed");
      case AE_IFSOCK:
        return refused(m_entry, "sockets are not allowed");
      default:
        return refused(m_entry, "its type is unknown");
    }
  }

  ORBIT_TRY_VOID(check_not_through_symlink(rel, rel.size() - 1));
  fs::path path = m_dest;
  for (auto part : rel) path /= part;

  if (hardlink) {
    ORBIT_TRY(fs::path target, check_hardlink_target(hardlink));
    la().archive_entry_set_hardlink(entry, target.c_str());
  } else if (type == AE_IFLNK) {
    if (!symlink) return refused(m_entry, "its link target cannot be read");
    ORBIT_TRY_VOID(check_symlink_target(rel, symlink));
  }
  la().archive_entry_set_pathname(entry, path.c_str());
  // A package must not bring programs that run with another user's rights, nor files and
  // folders that every user of the computer may change.
  if (hardlink || type != AE_IFLNK)
    la().archive_entry_set_perm(entry, la().archive_entry_perm(entry) & ~mode_t{S_ISUID | S_ISGID | S_IWOTH});

  // A symbolic link that stands where the entry goes is replaced, never written through.
  std::string key = join(rel, rel.size());
  if (kind_of(path) == Kind::Symlink) {
    if (::unlink(path.c_str()) != 0) {
      std::error_code ec(errno, std::generic_category());
      return Error(format("failed to extract package entry \"{}\": {}", m_entry, ec.message()));
    }
    m_links.erase(key);
  }

  if (la().archive_write_header(writer, entry) < ARCHIVE_WARN) {
    return Error(format("failed to extract package entry \"{}\": {}", m_entry, disk_error(writer)));
  }
  if (!hardlink && type == AE_IFLNK) m_links.insert(std::move(key));

  if (la().archive_entry_size(entry) > 0) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      int r = la().archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        return Error(format("failed to read package entry \"{}\": {}", m_entry, library_error(reader)));
      }
      // The disk writer reports a failed or short write (a full disk) as a mere warning; a
      // file that lacks part of its bytes must never pass for a whole one.
      if (la().archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
        return Error(format("failed to extract package entry \"{}\": {}", m_entry, disk_error(writer)));
      }
    }
  }
  if (la().archive_write_finish_entry(writer) < ARCHIVE_WARN) {
    return Error(format("failed to extract package entry \"{}\": {}", m_entry, disk_error(writer)));
  }
  return {};
}

Result<void> Extractor::run(std::span<const uint8_t> package) {
  std::unique_ptr<archive, ReadFree> reader(la().archive_read_new());
  std::unique_ptr<archive, WriteFree> writer(la().archive_write_disk_new());
  if (!reader || !writer) return Error("failed to read the package: out of memory");

  la().archive_read_support_filter_gzip(reader.get());
  la().archive_read_support_format_tar(reader.get());
  // libarchive's own guards stay on behind the checks above. Its guard against absolute
  // paths cannot be used: entries are handed over joined to `dest`, which is absolute.
  la().archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                        ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                        ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  if (la().archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return Error(format("failed to read the package: {}", library_error(reader.get())));
  }
  while (true) {
    archive_entry* entry = nullptr;
    int r = la().archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (m_entry.empty()) return Error(format("failed to read the package: {}", library_error(reader.get())));
      return Error(format("failed to read the package after entry \"{}\": {}", m_entry, library_error(reader.get())));
    }
    ORBIT_TRY_VOID(extract_entry(reader.get(), writer.get(), entry));
  }
  // Folder permissions and times are applied here, after everything inside them is written.
  if (la().archive_write_close(writer.get()) != ARCHIVE_OK) {
    return Error(format("failed to extract the package: {}", disk_error(writer.get())));
  }
  return {};
}

}  // namespace

Result<void> extract_tar_gz(std::span<const uint8_t> package, const fs::path& dest, ExtractOptions options) {
  std::string missing;
  if (!open_libarchive(&missing)) return Error(format("failed to read the package: {}", missing));
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Error(format("failed to create the folder \"{}\": {}", dest.string(), ec.message()));
  // The checks compare paths below `dest` only; resolving `dest` itself first also keeps
  // libarchive's symbolic-link guard from tripping over links in the caller's own path
  // (a temporary folder below a linked /tmp or /var).
  fs::path root = fs::canonical(dest, ec);
  if (ec) return Error(format("failed to resolve the folder \"{}\": {}", dest.string(), ec.message()));
  if (!fs::is_directory(root, ec)) return Error(format("\"{}\" is not a folder", dest.string()));

  Extractor extractor(std::move(root), options.strip_components);
  return extractor.run(package);
}

}  // namespace orbit
