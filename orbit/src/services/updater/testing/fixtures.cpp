/*
 * Helpers shared by the updater tests: scratch folders, running command-line tools, test
 * certificates and minisign keys, fake app bundles, tar.gz archives built in memory, peak memory
 * readings from /proc, and running code in forked children, optionally as an unprivileged user.
 * PrivateTmpfs mounts a size-limited tmpfs in a mount namespace of its own. Certificates, keys and
 * signatures come from the openssl and minisign programs, run through run_tool, and must turns any
 * non-zero status into an exception. pack_folder turns a folder tree into ArchiveEntry values,
 * which make_tar_gz writes through libarchive into a byte vector. run_as chains start_as,
 * start_child and wait_for_child.
 */
#include "testing/fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orbit::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& base) {
  fs::path root = base.empty() ? fs::temp_directory_path() : base;
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder. It fails only when no
  // folder can be made, and that throws.
  std::string pattern = (root / "orbit-updater-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + root.string());
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take write access away from folders; give it back so that everything goes.
  for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator never yields m_path itself, so its own permissions are restored here, before
  // remove_all.
  fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(m_path, ec);
}

// Returns the tool's exit status, or -1 when the pipe or the spawn fails or the tool does not exit
// normally. With output given, stdout and stderr are merged into it; otherwise both go to
// /dev/null, and stdin is always /dev/null. posix_spawnp searches PATH for argv[0].
int run_tool(const std::vector<std::string>& argv, std::string* output) {
  // A copy is needed because argv for posix_spawnp takes non-const char*.
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& arg : storage) args.push_back(arg.data());
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    // O_CLOEXEC keeps the raw pipe ends out of the child. The dup2 targets, fds 1 and 2, are fresh
    // descriptors without that flag, so the child still writes to the pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t got;
      // Reads until end of file and retries on EINTR. Draining the pipe before waitpid keeps a
      // tool that fills the pipe from blocking forever.
      while ((got = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) output->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal counts as -1, like a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string base64(const std::string& bytes) {
  // Four output characters per three input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes. For 5 bytes that is 4*((5+2)/3)+1 = 9, and n = 8 shortens the string
  // to the encoded text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

static void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

TestCertificates make_test_certificates(const fs::path& dir, const std::string& name) {
  TestCertificates out{dir / (name + "-ca.pem"), dir / (name + "-server.pem"), dir / (name + "-server.key")};
  fs::path ca_key = dir / (name + "-ca.key");
  fs::path csr = dir / (name + "-server.csr");
  fs::path extensions = dir / (name + "-server.ext");
  write_file(extensions,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  must(run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca_key.string(), "-out", out.ca.string(), "-days", "2", "-subj", "/CN=" + name + " CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
       "openssl req (CA)");
  must(run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 out.key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"}),
       "openssl req (server)");
  must(run_tool({"openssl", "x509", "-req", "-in", csr.string(), "-CA", out.ca.string(), "-CAkey", ca_key.string(),
                 "-CAcreateserial", "-out", out.certificate.string(), "-days", "2", "-extfile", extensions.string()}),
       "openssl x509");
  return out;
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W creates the secret key without a password, so signing later needs no input, which matters
  // because stdin is /dev/null.
  must(run_tool({"minisign", "-G", "-W", "-p", key.public_key.string(), "-s", key.secret_key.string()}),
       "minisign -G");
  // The whole public key file is base64-encoded, comment line included, not just the key line.
  key.public_key_base64 = base64(read_file(key.public_key));
  return key;
}

std::string sign_file(const MinisignKey& key, const fs::path& file, bool legacy) {
  fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_key.string(), "-m", file.string(),
                                   "-x", signature.string()};
  // -l asks minisign for its legacy signature form.
  if (legacy) argv.push_back("-l");
  must(run_tool(argv), "minisign -S");
  return base64(read_file(signature));
}

// The plist puts CFBundleName before CFBundleExecutable, so a reader must skip a non-matching key
// pair to find the executable. The script becomes the program's content and is made executable
// with mode 0755.
void make_fake_bundle(const fs::path& bundle, const std::string& executable, const std::string& script) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  write_file(bundle / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "  <key>CFBundleName</key>\n  <string>Halvenor</string>\n"
             "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n"
             "</dict>\n</plist>\n");
  fs::path program = bundle / "Contents" / "MacOS" / executable;
  write_file(program, script);
  fs::permissions(program, fs::perms(0755));
}

namespace {

struct Writer {
  std::vector<uint8_t>* out;
};

// libarchive write callback: appends each block to the vector in Writer and reports every byte as
// taken.
la_ssize_t append(struct archive*, void* user, const void* data, size_t size) {
  auto* out = static_cast<Writer*>(user)->out;
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::vector<uint8_t> make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::vector<uint8_t> out;
  Writer writer{&out};
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Without this, libarchive pads the output up to a full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &writer, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A fixed mtime, so entry headers do not depend on the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      // A hard link is typed as a regular file that points at its link target, and it carries no
      // data.
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(entry, e.mode);
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Data is written only for files; the size set for the header above must match its length.
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<uint8_t> pack_folder(const fs::path& dir, const std::string& top_level) {
  std::vector<ArchiveEntry> entries;
  // The top folder comes first. The sorted paths then put each parent before its children and keep
  // the order the same from run to run.
  entries.push_back({ArchiveEntry::Kind::Folder, top_level + "/", "", "", 0755});
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(dir)) paths.push_back(item.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::string name = top_level + "/" + fs::relative(path, dir).string();
    // symlink_status describes a link itself, so links are archived as links instead of being
    // followed.
    auto status = fs::symlink_status(path);
    // Only permission bits, including the setuid, setgid and sticky bits, go into the entry mode.
    unsigned mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_symlink(status))
      entries.push_back({ArchiveEntry::Kind::Symlink, name, "", fs::read_symlink(path).string(), 0777});
    else if (fs::is_directory(status))
      entries.push_back({ArchiveEntry::Kind::Folder, name + "/", "", "", mode});
    else
      entries.push_back({ArchiveEntry::Kind::File, name, read_file(path), "", mode});
  }
  return make_tar_gz(entries);
}

uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is given in kB, so it is multiplied by 1024. Without the line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak_resident() {
  // Writing 5 to clear_refs starts the peak resident set anew (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::optional<TestUser> unprivileged_user() {
  // Only root can switch to another user. The result is empty when not root, when there is no
  // nobody entry, or when nobody maps to uid 0.
  if (::geteuid() != 0) return std::nullopt;
  struct passwd* entry = ::getpwnam("nobody");
  if (!entry || entry->pw_uid == 0) return std::nullopt;
  return TestUser{entry->pw_uid, entry->pw_gid};
}

void give_to(const fs::path& path, const TestUser& user) {
  // lchown changes the owner of symlinks themselves, not their targets. The first failure throws.
  if (::lchown(path.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("lchown failed on " + path.string());
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (::lchown(entry.path().c_str(), user.uid, user.gid) != 0)
      throw std::runtime_error("lchown failed on " + entry.path().string());
}

pid_t start_as(const TestUser& user, const std::function<int()>& body) {
  return start_child([&user, &body] {
    // The groups are dropped before setuid, because afterwards the process may no longer change
    // them. Exit status 100 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) return 100;
    return body();
  });
}

// The child runs body and leaves through _exit, so it does not run the parent's atexit handlers or
// static destructors. A thrown exception is printed and gives status 1. If fork fails, -1 is
// returned, and wait_for_child turns it into -1.
pid_t start_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    int result = 1;
    try {
      result = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
    // Buffered stdio is flushed first, because _exit would discard it.
    std::fflush(nullptr);
    ::_exit(result);
  }
  return child;
}

int run_as(const TestUser& user, const std::function<int()>& body) { return wait_for_child(start_as(user, body)); }

int wait_for_child(pid_t child) {
  if (child < 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signalled child maps to 128 plus the signal number, as shells report it; SIGKILL (9) gives
  // 137. Any other status gives -1.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

PrivateTmpfs::PrivateTmpfs(const fs::path& where, std::size_t bytes) : m_where(where) {
  fs::create_directories(where);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // Each step needs the one before it: a mount namespace of its own, then every mount made private
  // so the new tmpfs does not propagate outside, then the size-limited tmpfs. The first failure is
  // recorded in m_error.
  if (::unshare(CLONE_NEWNS) != 0) {
    m_error = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    m_error = std::string("making the mounts private: ") + std::strerror(errno);
  } else if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    m_error = std::string("mounting a tmpfs: ") + std::strerror(errno);
  }
  // A cleared m_where tells the destructor that nothing was mounted.
  if (!m_error.empty()) m_where.clear();
}

PrivateTmpfs::~PrivateTmpfs() {
  // MNT_DETACH unmounts even while files in the tmpfs are still open.
  if (!m_where.empty()) ::umount2(m_where.c_str(), MNT_DETACH);
}

}  // namespace orbit::testing
