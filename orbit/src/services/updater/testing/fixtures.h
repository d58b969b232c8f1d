// Test fixtures of the updater: temporary folders, a CA and server certificate made with the
// openssl tool, minisign key pairs and signatures made with the real minisign tool, fake
// application bundles and gzip-compressed tar packages (also hostile ones).
//
// Thread-safety: plain functions; the helpers that run tools block until the tool ends.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace orbit::testing
