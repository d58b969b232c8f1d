// Minisign verification: keys and signature files of any shape are refused with a reason,
// and a real signature that the input changes in any signed byte (its algorithm, key
// identifier, signature, trusted comment or global signature) or a change of the signed
// data never verifies.
//
// The key pair and both signatures were made once with the real minisign tool.
//
// Input, first byte 0: XORed onto the signed parts of the prehashed signature.
// Input, first byte 1: the same with the legacy signature.
// Input, first byte 2: XORed onto the data.
// Otherwise: "public-key file (Base64)\nsignature file (Base64)\ndata".
#include <openssl/evp.h>

#include "base64.h"
#include "fuzz.h"
#include "orbit/minisign.h"

namespace {

constexpr std::string_view kPublicKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjcwMkQxOURFODlDQTdGRApSV1Q5cDV6b25kRUM5eWRVSHhBM0hPRU5CaE1EWTd5TUtZSlRrZGQyOUh0NjF5VGwxZ1A5STEvUwo=";
constexpr std::string_view kData = "halvenor fuzz seed package\n";
// Comment line, signature line, trusted comment line, global signature line.
constexpr std::string_view kPrehashed[] = {"untrusted comment: signature from minisign secret key", "RUT9p5zondEC97BmM+dd6sH6xL9Ow9TccjDDE3L4ZZGKbLSWfzPWaXBBUf1lJLXzvnENb6lkK2w/a1jALpRvjAAniGfJ/zLxoAM=", "trusted comment: timestamp:1700000000 file:data.bin", "qIyRwnxmdmSlil11ipcVTdR8KhvB50xZrsDkhcU4Y0zvZsqaaoPYjoe8tAHZSZrM4WpfYlwphEsxoEB4POsZAQ=="};
constexpr std::string_view kLegacy[] = {"untrusted comment: signature from minisign secret key", "RWT9p5zondEC93XBDWPCmGVTsBAVzQkKMZeIR7eViPNLHONgx3wY/ZpYbTUnFeVqMeQ0v41GhwNHAOCBQDjG8d9+QIR4N/eEUgo=", "trusted comment: timestamp:1797417829\tfile:data.bin", "mgRcuMFLjHFiGQsWw0RJfMVShXE/gcUrQxebzFRm/s5vP6x2sKmqVlwFHJ0HTH0Ci1xOBGQUngYC4f4bcsqCBw=="};

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> decoded(std::string_view text) {
  auto bytes = orbit::minisign_detail::base64_decode(text);
  FUZZ_CHECK(bytes.ok(), "a seed line is not Base64");
  return *bytes;
}

// XORs `mask` from `at` onwards over `target`; returns whether any byte changed.
bool apply(std::vector<uint8_t>& target, const uint8_t* mask, size_t mask_size, size_t& at) {
  bool changed = false;
  for (size_t i = 0; i < target.size() && at < mask_size; ++i, ++at) {
    changed |= mask[at] != 0;
    target[i] ^= mask[at];
  }
  return changed;
}

void mutate_signature(const std::string_view (&lines)[4], const uint8_t* mask, size_t size) {
  std::vector<uint8_t> signature = decoded(lines[1]);
  std::string prefix = "trusted comment: ";
  std::vector<uint8_t> comment(lines[2].begin() + prefix.size(), lines[2].end());
  std::vector<uint8_t> global = decoded(lines[3]);
  size_t at = 0;
  bool changed = apply(signature, mask, size, at);
  changed |= apply(comment, mask, size, at);
  changed |= apply(global, mask, size, at);

  const std::string file = std::string(lines[0]) + "\n" + base64(signature) + "\n" + prefix +
                           std::string(comment.begin(), comment.end()) + "\n" + base64(global) + "\n";
  const std::vector<uint8_t> file_bytes(file.begin(), file.end());
  auto r = orbit::verify_minisign({reinterpret_cast<const uint8_t*>(kData.data()), kData.size()}, kPublicKey,
                                  base64(file_bytes));
  if (!changed) {
    FUZZ_CHECK(r.ok(), "the untouched signature does not verify: %s", r.ok() ? "" : r.error().text().c_str());
  } else {
    FUZZ_CHECK(!r.ok(), "a changed signature verified");
    FUZZ_CHECK(!r.error().text().empty(), "a refusal without a reason");
  }
}

std::string whole(const std::string_view* lines) {
  std::string file;
  for (size_t i = 0; i < 4; ++i) file.append(lines[i]).push_back('\n');
  return base64(std::vector<uint8_t>(file.begin(), file.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0]) {
    case 0: mutate_signature(kPrehashed, data + 1, size - 1); return 0;
    case 1: mutate_signature(kLegacy, data + 1, size - 1); return 0;
    case 2: {
      std::vector<uint8_t> bytes(kData.begin(), kData.end());
      size_t at = 0;
      const bool changed = apply(bytes, data + 1, size - 1, at);
      for (const auto& lines : {kPrehashed, kLegacy}) {
        auto r = orbit::verify_minisign(bytes, kPublicKey, whole(lines));
        FUZZ_CHECK(r.ok() != changed, "changed data %s", changed ? "verified" : "did not verify");
      }
      return 0;
    }
    default: break;
  }
  auto parts = fuzz::split_lines(fuzz::as_text(data + 1, size - 1), 3);
  if (parts.size() < 3) return 0;
  auto r = orbit::verify_minisign({reinterpret_cast<const uint8_t*>(parts[2].data()), parts[2].size()}, parts[0],
                                  parts[1]);
  if (!r) FUZZ_CHECK(!r.error().text().empty(), "a refusal without a reason");
  return 0;
}
