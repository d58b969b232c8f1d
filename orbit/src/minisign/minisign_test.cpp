// Verifies against signatures made by the real minisign tool with a key pair of its own.
#include "orbit/minisign.h"
#include "result_matchers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using orbit::testing::IsOk;
using orbit::testing::IsErrorWith;
using ::testing::StartsWith;

// posix_spawnp is handed this so that minisign runs with the test's own environment.
extern char** environ;

namespace orbit {
namespace {

namespace fs = std::filesystem;

// Runs a program with its arguments as they stand (no shell) and returns its exit status.
int run(std::vector<std::string> argv) {
  // posix_spawnp needs a null-terminated array of mutable char pointers. These pointers refer to
  // the copies held in `argv`, which outlive the child's start.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null so the tool can never wait on the terminal, and its standard output
  // is discarded. Standard error stays attached so its messages remain visible.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The p variant searches PATH for the tool. A spawn failure, a failed wait or a death by signal
  // all give -1, never 0, so a missing minisign fails the assertions below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes, rounded up, plus a terminating
  // NUL. For example, 10 bytes need 4*4+1 = 17 chars. The resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padded positions as zero bytes in its length. So a group ending in "=="
  // yields 3 bytes, and the count of '=' is subtracted to leave 1.
  out.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// A trailing newline yields no empty last line, and carriage returns are kept inside the lines. An
// empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Every line, the last included, ends with a newline, which rebuilds the layout minisign writes.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A view over the string's own bytes, so the string must outlive its use.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class MinisignTest : public ::testing::Test {
 protected:
  // The folder name carries the process id so that concurrent runs don't collide. Leftovers from
  // an earlier run with the same id are removed first. -W makes keys without a password, and key
  // pair b exists only to sign with a different key identifier.
  static void SetUpTestSuite() {
    s_dir = fs::temp_directory_path() / ("orbit-minisign-test-" + std::to_string(getpid()));
    fs::remove_all(s_dir);
    fs::create_directories(s_dir);
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (s_dir / "a.pub").string(), "-s", (s_dir / "a.key").string()}), 0)
        << "the minisign tool is needed for this test";
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (s_dir / "b.pub").string(), "-s", (s_dir / "b.key").string()}), 0);

    s_data = "package bytes\n";
    // Because 7 and 256 share no factor, i*7%256 runs through every byte value, including NUL and
    // carriage return.
    for (int i = 0; i < 10000; ++i) s_data += static_cast<char>(i * 7 % 256);
    write_file(s_dir / "package.tar.gz", s_data);
    write_file(s_dir / "empty", "");
    // Without -l minisign makes the prehashed form, and the trusted comment is fixed so a test can
    // alter it. The public keys are stored as Base64 of the whole .pub file, the form
    // verify_minisign takes.
    s_prehashed = sign("a.key", "package.tar.gz", {"-t", "timestamp:1 file:package.tar.gz"});
    s_legacy = sign("a.key", "package.tar.gz", {"-l"});
    s_other_key = sign("b.key", "package.tar.gz", {});
    s_empty = sign("a.key", "empty", {});
    s_pub = base64(read_file(s_dir / "a.pub"));
    s_other_pub = base64(read_file(s_dir / "b.pub"));
  }

  static void TearDownTestSuite() { fs::remove_all(s_dir); }

  // Signs a file in the test folder and returns the signature file's text.
  static std::string sign(const std::string& key, const std::string& file, std::vector<std::string> extra) {
    // The counter gives every signature its own file even when the same input is signed twice.
    fs::path sig = s_dir / (file + "." + std::to_string(++s_count) + ".sig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", (s_dir / key).string(), "-m", (s_dir / file).string(),
                                     "-x", sig.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A failed signing records a failure and reads a missing file, which gives an empty text.
    EXPECT_EQ(run(argv), 0);
    return read_file(sig);
  }

  static Result<void> verify(std::string_view data, const std::string& sig_file, const std::string& pub) {
    // The signature file's text is wrapped in Base64 here, while `pub` is already Base64.
    return verify_minisign(bytes_of(data), pub, base64(sig_file));
  }

  static inline fs::path s_dir;
  static inline int s_count = 0;
  static inline std::string s_data, s_prehashed, s_legacy, s_other_key, s_empty, s_pub, s_other_pub;
};

void expect_error(const Result<void>& result, std::string_view text) {
  ASSERT_FALSE(result.ok()) << "expected: " << text;
  EXPECT_EQ(result.error().text(), text);
}

TEST_F(MinisignTest, AcceptsValidSignaturesOfBothAlgorithms) {
  ASSERT_EQ(s_prehashed.substr(0, 19), "untrusted comment: ");
  // The first two bytes of the decoded signature line name the algorithm: "ED" for prehashed, "Ed"
  // for legacy.
  EXPECT_EQ(unbase64(lines_of(s_prehashed)[1]).substr(0, 2), "ED");
  EXPECT_EQ(unbase64(lines_of(s_legacy)[1]).substr(0, 2), "Ed");

  auto prehashed = verify(s_data, s_prehashed, s_pub);
  EXPECT_THAT(prehashed, IsOk());
  auto legacy = verify(s_data, s_legacy, s_pub);
  EXPECT_THAT(legacy, IsOk());
  // An empty message also verifies, in the default prehashed form.
  auto empty = verify("", s_empty, s_pub);
  EXPECT_THAT(empty, IsOk());
}

TEST_F(MinisignTest, AcceptsFilesWithoutFinalNewlineOrWithCarriageReturns) {
  // Drops only the final newline, which split_lines accepts either way.
  std::string trimmed = s_prehashed.substr(0, s_prehashed.size() - 1);
  EXPECT_TRUE(verify(s_data, trimmed, s_pub).ok());
  std::string crlf;
  for (const auto& line : lines_of(s_prehashed)) crlf += line + "\r\n";
  EXPECT_TRUE(verify(s_data, crlf, s_pub).ok());
}

TEST_F(MinisignTest, RefusesTamperedData) {
  for (const std::string* sig : {&s_prehashed, &s_legacy}) {
    std::string tampered = s_data;
    // A single flipped bit, one appended byte and empty data must each fail for both algorithms.
    tampered[tampered.size() / 2] ^= 1;
    expect_error(verify(tampered, *sig, s_pub), "The signature verification failed");
    expect_error(verify(s_data + "x", *sig, s_pub), "The signature verification failed");
    expect_error(verify("", *sig, s_pub), "The signature verification failed");
  }
}

TEST_F(MinisignTest, RefusesTamperedTrustedComment) {
  auto lines = lines_of(s_prehashed);
  ASSERT_EQ(lines[2], "trusted comment: timestamp:1 file:package.tar.gz");
  // Only the global signature covers the trusted comment, so this fails before the package is
  // hashed.
  lines[2] = "trusted comment: timestamp:2 file:package.tar.gz";
  expect_error(verify(s_data, join_lines(lines), s_pub), "The signature verification failed");
}

TEST_F(MinisignTest, RefusesAnotherKey) {
  expect_error(verify(s_data, s_other_key, s_pub), "The signature was created with a different key than the one provided");
  expect_error(verify(s_data, s_prehashed, s_other_pub),
               "The signature was created with a different key than the one provided");

  // Another key under the right key identifier still fails the signature itself.
  auto pub_lines = lines_of(unbase64(s_pub));
  auto other_lines = lines_of(unbase64(s_other_pub));
  std::string raw = unbase64(pub_lines[1]);
  // The decoded key line holds 2 algorithm bytes, then 8 key identifier bytes, then the 32 key
  // bytes. Replacing bytes 10 to 41 keeps the identifier, so the identifier check passes and
  // Ed25519 verification refuses the signature.
  raw.replace(10, 32, unbase64(other_lines[1]).substr(10, 32));
  pub_lines[1] = base64(raw);
  expect_error(verify(s_data, s_prehashed, base64(join_lines(pub_lines))), "The signature verification failed");
}

TEST_F(MinisignTest, RefusesBrokenBase64) {
  const std::string sig_hint = ". The signature must be the contents of the `.sig` file, not its path";
  const std::string key_hint = ". The public key must be the contents of the `.pub` file, not its path";

  // The classic mistake: the path of the signature file instead of its content.
  expect_error(verify_minisign(bytes_of(s_data), s_pub, "/tmp/package.tar.gz.sig"),
               "failed to decode base64 signature: invalid byte 46 at offset 12" + sig_hint);
  // The content of the file itself, not its Base64.
  expect_error(verify_minisign(bytes_of(s_data), s_pub, s_prehashed),
               "failed to decode base64 signature: invalid byte 32 at offset 9" + sig_hint);
  // A trailing newline after the Base64 text is a stray character.
  auto with_newline = verify_minisign(bytes_of(s_data), s_pub, base64(s_prehashed) + "\n");
  ASSERT_FALSE(with_newline.ok());
  EXPECT_THAT(with_newline, IsErrorWith(StartsWith("failed to decode base64 signature: ")));

  // The '!' follows 56 alphabet characters.
  expect_error(verify_minisign(bytes_of(s_data), "RWTj0o+VFQ3oXGjioBkfPxSP92ELIpgBLH78bbnDsljUEF37MLLdCovi!",
                               base64(s_prehashed)),
               "failed to decode base64 public key: invalid byte 33 at offset 56" + key_hint);
  // Four '=' pass the character and length checks. The decoder takes only the last two as padding,
  // so the first '=', at size-4, is reported as misplaced.
  expect_error(verify_minisign(bytes_of(s_data), s_pub.substr(0, s_pub.size() - 4) + "====", base64(s_prehashed)),
               "failed to decode base64 public key: misplaced padding at offset " + std::to_string(s_pub.size() - 4) +
                   key_hint);
}

TEST_F(MinisignTest, RefusesMalformedFiles) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
    const char* error;
  } cases[] = {
      {"algorithm bytes", [](auto& l) { l[1] = base64("EX" + unbase64(l[1]).substr(2)); }, "Unexpected signature algorithm"},
      {"no trusted comment", [](auto& l) { l.erase(l.begin() + 2, l.end()); }, "Invalid encoding in minisign data"},
      {"extra line", [](auto& l) { l.push_back("more"); }, "Invalid encoding in minisign data"},
      {"short signature line", [](auto& l) { l[1] = base64(unbase64(l[1]).substr(0, 70)); },
       "Invalid encoding in minisign data"},
      {"signature line not Base64", [](auto& l) { l[1] += "?"; }, "Invalid encoding in minisign data"},
      {"global signature not Base64", [](auto& l) { l[3] = "x"; }, "Invalid encoding in minisign data"},
      {"comment prefix", [](auto& l) { l[0] = "comment: x"; }, "Invalid encoding in minisign data"},
      {"trusted comment prefix", [](auto& l) { l[2] = "trusted: x"; }, "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy of the prehashed signature's lines. A cut line decodes to 70
    // instead of 74 bytes, and "x" fails the length check. Both surface as the same encoding error
    // as a wrong line count.
    auto lines = lines_of(s_prehashed);
    c.change(lines);
    expect_error(verify(s_data, join_lines(lines), s_pub), c.error);
  }

  auto key_lines = lines_of(unbase64(s_pub));
  // A key file of one line fails split_lines, which needs exactly two.
  key_lines.pop_back();
  expect_error(verify(s_data, s_prehashed, base64(join_lines(key_lines))), "Invalid encoding in minisign data");
  key_lines = lines_of(unbase64(s_pub));
  // "ED" is accepted in signatures, but a public key must carry "Ed".
  key_lines[1] = base64("ED" + unbase64(key_lines[1]).substr(2));
  expect_error(verify(s_data, s_prehashed, base64(join_lines(key_lines))), "Unexpected signature algorithm");
}

}  // namespace
}  // namespace orbit
