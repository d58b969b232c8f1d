// Test fixtures of the updater: temporary folders, a CA and server certificate made with the
// openssl tool, minisign key pairs and signatures made with the real minisign tool, fake
// application bundles and gzip-compressed tar packages (also hostile ones).
//
// Thread-safety: plain functions; the helpers that run tools block until the tool ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orbit::testing {

// A fresh folder below `base` (default: the temporary-files folder), removed with its
// content when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Runs a program found on PATH; returns its exit status (-1 when it could not start).
// Its standard output and error go to `output` when given, else to /dev/null.
int run_tool(const std::vector<std::string>& argv, std::string* output = nullptr);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
std::string base64(const std::string& bytes);

struct TestCertificates {
  std::filesystem::path ca;           // trust this one (SSL_CERT_FILE)
  std::filesystem::path certificate;  // the server's chain, for 127.0.0.1 and localhost
  std::filesystem::path key;
};
// Makes a CA and a server certificate signed by it, in `dir`.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& name = "Orbit Test");

struct MinisignKey {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
  std::string public_key_base64;  // Base64 of the whole public-key file
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name = "updates");
// Signs `file` (prehashed unless `legacy`); returns Base64 of the signature file.
std::string sign_file(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false);

// A fake application bundle: Contents/Info.plist naming `executable`, and
// Contents/MacOS/<executable> with `script` as its content (mode 0755).
void make_fake_bundle(const std::filesystem::path& bundle, const std::string& executable, const std::string& script);

// One entry of a hand-made archive.
struct ArchiveEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo } kind = Kind::File;
  std::string path;
  std::string content;  // files
  std::string link;     // link target
  unsigned mode = 0644;
};
std::vector<uint8_t> make_tar_gz(const std::vector<ArchiveEntry>& entries);
// The whole folder `dir` as a package whose entries lie under `top_level`.
std::vector<uint8_t> pack_folder(const std::filesystem::path& dir, const std::string& top_level);

// The peak resident set of this process in bytes (VmHWM).
uint64_t peak_resident_bytes();
// Starts the peak resident set anew from the present one.
void reset_peak_resident();

// A user without root's rights, for tests of what the system refuses such a user.
struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
// "nobody" when this process is root and the system has that user; none otherwise.
std::optional<TestUser> unprivileged_user();
// Hands `path` and everything below it to `user` (links themselves, never their targets).
void give_to(const std::filesystem::path& path, const TestUser& user);
// Forks; the child drops to `user` for good, runs `body` and ends with its result (0 to
// 255), or with 100 when it could not drop its rights. Returns the child's process id (-1
// when the fork failed). Call it only while this process runs no other thread of its own.
pid_t start_as(const TestUser& user, const std::function<int()>& body);
// Waits for a child: its exit status, or 128 plus the signal that ended it.
int wait_for_child(pid_t child);
// Forks; the child runs `body` and ends with its result. The same rule on threads holds.
pid_t start_child(const std::function<int()>& body);
// start_as and wait_for_child in one.
int run_as(const TestUser& user, const std::function<int()>& body);

// A tmpfs of a fixed size at `where`, in a mount namespace of the calling thread's own, so
// that nothing of it is seen outside this process; unmounted when the object goes.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const std::filesystem::path& where, std::size_t bytes);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
  // Empty when mounted; else why not (this process is not root, for one).
  const std::string& error() const { return m_error; }

 private:
  std::filesystem::path m_where;
  std::string m_error;
};

}  // namespace orbit::testing
