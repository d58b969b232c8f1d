#include "orbit/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "dynlib.h"
#include "orbit/format.h"

namespace orbit {
namespace {

using minisign_detail::base64_decode;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

const char* const kInvalidEncoding = "Invalid encoding in minisign data";
const char* const kUnexpectedAlgorithm = "Unexpected signature algorithm";
const char* const kVerificationFailed = "The signature verification failed";

using KeyId = std::array<uint8_t, kKeyIdSize>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, kPublicKeySize> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<uint8_t, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<uint8_t, kSignatureSize> global_signature{};
};

// Splits a decoded minisign file into its lines. Minisign ends the last line with a newline
// and some editors add carriage returns; both are accepted, anything beyond `count` lines is not.
Result<std::vector<std::string_view>> split_lines(std::string_view text, size_t count) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() != count) return Error(kInvalidEncoding);
  return lines;
}

// Decodes one Base64 line of a minisign file that must hold exactly `size` bytes.
Result<std::vector<uint8_t>> decode_line(std::string_view line, size_t size) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return Error(kInvalidEncoding);
  return bytes;
}

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
  auto file = base64_decode(pubkey_base64);
  if (!file) {
    return Error(format("failed to decode base64 public key: {}. The public key must be the contents of the "
                        "`.pub` file, not its path",
                        file.error().text()));
  }
  ORBIT_TRY(auto lines, split_lines(as_text(*file), 2));
  if (!lines[0].starts_with(kUntrustedPrefix)) return Error(kInvalidEncoding);
  ORBIT_TRY(auto raw, decode_line(lines[1], 2 + kKeyIdSize + kPublicKeySize));
  if (raw[0] != 'E' || raw[1] != 'd') return Error(kUnexpectedAlgorithm);

  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), raw.data() + 2 + kKeyIdSize, kPublicKeySize);
  return key;
}

Result<Signature> read_signature(std::string_view signature_base64) {
  auto file = base64_decode(signature_base64);
  if (!file) {
    return Error(format("failed to decode base64 signature: {}. The signature must be the contents of the "
                        "`.sig` file, not its path",
                        file.error().text()));
  }
  ORBIT_TRY(auto lines, split_lines(as_text(*file), 4));
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return Error(kInvalidEncoding);
  }
  ORBIT_TRY(auto raw, decode_line(lines[1], 2 + kKeyIdSize + kSignatureSize));
  ORBIT_TRY(auto global, decode_line(lines[3], kSignatureSize));

  Signature sig;
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else {
    return Error(kUnexpectedAlgorithm);
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, kKeyIdSize);
  std::memcpy(sig.signature.data(), raw.data() + 2 + kKeyIdSize, kSignatureSize);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global.data(), kSignatureSize);
  return sig;
}

// libcrypto is opened with the first verification (see dynlib.h).
#define ORBIT_LIBCRYPTO_ENTRY_POINTS(X)                                                      \
  X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestVerify)        \
  X(EVP_DigestVerifyInit) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_PKEY_free)             \
  X(EVP_PKEY_new_raw_public_key) X(EVP_blake2b512)
ORBIT_DYNLIB_TABLE(LibCrypto, ORBIT_LIBCRYPTO_ENTRY_POINTS);

const LibCrypto* open_libcrypto(std::string* error) { return dynlib::open<LibCrypto>(ORBIT_LIBCRYPTO_SONAME, error); }

// Only reached once open_libcrypto() has succeeded.
const LibCrypto& crypto() { return *open_libcrypto(nullptr); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { crypto().EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { crypto().EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Ed25519 in its pure form: the message is handed over whole, as the algorithm requires.
// Returns false for a bad signature and for any failure of the library alike.
bool ed25519_verify(EVP_PKEY* key, std::span<const uint8_t> signature, std::span<const uint8_t> message) {
  MdCtx ctx(crypto().EVP_MD_CTX_new());
  if (!ctx || crypto().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return crypto().EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<uint8_t, 64>> blake2b512(std::span<const uint8_t> data) {
  MdCtx ctx(crypto().EVP_MD_CTX_new());
  std::array<uint8_t, 64> digest{};
  unsigned int length = 0;
  if (!ctx || crypto().EVP_DigestInit_ex(ctx.get(), crypto().EVP_blake2b512(), nullptr) != 1) {
    return Error("BLAKE2b-512 is not available");
  }
  // The data is hashed where it lies; large packages are fed in slices so that no single
  // call has to take a length past what the library's size type is known to handle.
  constexpr size_t kSlice = size_t{1} << 30;
  for (size_t offset = 0; offset < data.size(); offset += kSlice) {
    size_t n = std::min(kSlice, data.size() - offset);
    if (crypto().EVP_DigestUpdate(ctx.get(), data.data() + offset, n) != 1) return Error("BLAKE2b-512 failed");
  }
  if (crypto().EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return Error("BLAKE2b-512 failed");
  }
  return digest;
}

}  // namespace

Result<void> verify_minisign(std::span<const uint8_t> data, std::string_view pubkey_base64,
                             std::string_view signature_base64) {
  ORBIT_TRY(PublicKey key, read_public_key(pubkey_base64));
  ORBIT_TRY(Signature sig, read_signature(signature_base64));
  if (sig.key_id != key.key_id) return Error("The signature was created with a different key than the one provided");
  std::string missing;
  if (!open_libcrypto(&missing)) return Error(format("the signature cannot be checked: {}", missing));

  Pkey pkey(crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return Error(kInvalidEncoding);

  // The global signature is checked first: it is cheap and refuses a forged trusted comment
  // before a large package is hashed.
  std::vector<uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(pkey.get(), sig.global_signature, global_message)) return Error(kVerificationFailed);

  if (sig.prehashed) {
    ORBIT_TRY(auto digest, blake2b512(data));
    if (!ed25519_verify(pkey.get(), sig.signature, digest)) return Error(kVerificationFailed);
  } else if (!ed25519_verify(pkey.get(), sig.signature, data)) {
    return Error(kVerificationFailed);
  }
  return {};
}

}  // namespace orbit
