// The generic embedded-asset provider: a constant table of Brotli-compressed files behind
// an exact lookup by key.
//
// Ownership: the provider refers to the table and its bytes without copying them; both must
// outlive it (in the program they are constant data of the executable).
// Threading: immutable after construction; any thread may call any method at the same time.
// Failure: a key that is absent and a stored stream that does not decode look the same to
// the caller (none); nothing is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbit/assets.h"

namespace orbit {

// One entry of the constant table: an absolute path and one complete Brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const uint8_t> stored;
};

class EmbeddedAssets final : public AssetProvider {
 public:
  // `assets` keeps its order for iteration. Keys are expected to be unique; when one repeats,
  // lookups find the first entry with it.
  explicit EmbeddedAssets(std::span<const EmbeddedAsset> assets, std::vector<CspHash> global_hashes = {},
                          std::vector<std::pair<std::string, std::vector<CspHash>>> html_hashes = {});

  void embedded_asset_setup(App& app) const override;
  std::optional<std::vector<uint8_t>> embedded_asset_get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> embedded_asset_iter() const override;
  std::vector<CspHash> embedded_asset_csp_hashes(std::string_view key) const override;

  // The stored (compressed) bytes of a key, or none. No decoding.
  std::optional<std::span<const uint8_t>> stored(std::string_view key) const;
  size_t size() const { return m_assets.size(); }

 private:
  std::span<const EmbeddedAsset> m_assets;
  std::vector<uint32_t> m_by_key;  // indices into m_assets, sorted by key
  std::vector<CspHash> m_global_hashes;
  std::vector<std::pair<std::string, std::vector<CspHash>>> m_html_hashes;
};

// Decodes one complete Brotli stream through a 4,096-byte input window and a 4,096-byte
// output window. Any decoding error, a stream that ends early included, gives none; bytes
// after the end of the stream are ignored. Pure; any thread.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stored);

}  // namespace orbit
