// Requests on the local page origin: whatever the address, the reply's body is the content of
// one entry of the asset map (the one its normalised path names, or a fallback ending at
// "/index.html"); nothing else is ever served, and every lookup is a key beginning with "/".
#include <brotli/encode.h>

#include <set>

#include "fuzz.h"
#include "orbit/embedded_assets.h"

namespace {

struct Entry {
  const char* key;
  const char* content;
};
constexpr Entry kFiles[] = {
    {"/index.html", "<!doctype html><title>boot</title>"},
    {"/logo.png", "\x89PNG\r\n\x1a\nlogo"},
    {"/docs.html", "<p>docs</p>"},
    {"/docs/index.html", "<p>docs index</p>"},
    {"/%2e%2e/etc/passwd", "percent-encoded key"},
    {"/\xef\xbf\xbd", "replacement character"},
};

std::vector<uint8_t> compress(std::string_view text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  FUZZ_CHECK(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                   reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()),
             "compression failed");
  out.resize(size);
  return out;
}

// The real provider behind a record of every key asked for.
class Recording final : public orbit::AssetProvider {
 public:
  explicit Recording(const orbit::EmbeddedAssets& inner) : m_inner(inner) {}
  void embedded_asset_setup(orbit::App&) const override {}
  std::optional<std::vector<uint8_t>> embedded_asset_get(std::string_view key) const override {
    FUZZ_CHECK(key.starts_with('/'), "lookup of a relative key \"%.*s\"", static_cast<int>(key.size()), key.data());
    return m_inner.embedded_asset_get(key);
  }
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> embedded_asset_iter() const override {
    return m_inner.embedded_asset_iter();
  }
  std::vector<orbit::CspHash> embedded_asset_csp_hashes(std::string_view key) const override {
    return m_inner.embedded_asset_csp_hashes(key);
  }

 private:
  const orbit::EmbeddedAssets& m_inner;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* stored = [] {
    auto* s = new std::vector<std::vector<uint8_t>>;
    for (const auto& f : kFiles) s->push_back(compress(f.content));
    return s;
  }();
  static const auto* table = [] {
    auto* t = new std::vector<orbit::EmbeddedAsset>;
    for (size_t i = 0; i < std::size(kFiles); ++i) t->push_back({kFiles[i].key, (*stored)[i]});
    return t;
  }();
  static const orbit::EmbeddedAssets assets(*table);
  static const Recording recording(assets);

  // Half of the inputs carry the local origin, so that the path rules are reached.
  std::string address(fuzz::as_text(data, size));
  if (size > 0 && (data[0] & 1)) address = "orbit://localhost" + address.substr(1);
  const auto response = orbit::local_asset_response(address, "orbit://localhost", recording);
  FUZZ_CHECK(response.status == 200, "status %d for \"%s\"", response.status, address.c_str());
  const std::string body(response.body.begin(), response.body.end());
  bool from_map = false;
  for (const auto& f : kFiles) from_map |= body == f.content;
  FUZZ_CHECK(from_map, "served a body that is in no entry: \"%s\"", body.c_str());
  return 0;
}
