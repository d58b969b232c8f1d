/*
 * Serves assets built into the program as Brotli streams, decoding each one when it is asked for.
 * A permutation of table indices, sorted by key, allows binary search while iteration keeps the
 * caller's table order and returns the stored bytes undecoded. Content-security hashes are a
 * global list followed by the first matching per-page list. The decoder library is opened by the
 * first decode and its functions are called through the opened table.
 */
#include "orbit/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "dynlib.h"

namespace orbit {

namespace {
// Caps both the input offered per call and the output buffer filled per call.
constexpr size_t kWindowSize = 4096;

// The Brotli decoder is opened with the first asset to decode (see dynlib.h).
#define ORBIT_BROTLI_ENTRY_POINTS(X) \
  X(BrotliDecoderCreateInstance) X(BrotliDecoderDecompressStream) X(BrotliDecoderDestroyInstance)
ORBIT_DYNLIB_TABLE(BrotliDecoder, ORBIT_BROTLI_ENTRY_POINTS);

// Only reached once dynlib::open() has succeeded.
const BrotliDecoder& brotli() { return *dynlib::open<BrotliDecoder>(ORBIT_BROTLIDEC_SONAME); }

// Lets unique_ptr destroy the decoder instance on every return path of brotli_decode.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { brotli().BrotliDecoderDestroyInstance(state); }
};
}  // namespace

// Returns nullopt when the decoder cannot be opened or created, when the stream is corrupt, or
// when it ends early. Any other input decodes to its full output.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stored) {
  // Without its decoder an asset cannot be read, as if it were damaged.
  if (!dynlib::open<BrotliDecoder>(ORBIT_BROTLIDEC_SONAME)) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      brotli().BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<uint8_t> out;
  // The compressed size is only a lower guess for the output; the vector grows as windows are
  // appended.
  out.reserve(stored.size());
  std::array<uint8_t, kWindowSize> window;
  size_t consumed = 0;
  for (;;) {
    // The decoder sees at most one input window at a time; what it leaves unread stays in
    // `stored` and is offered again with the next window.
    size_t available_in = std::min(kWindowSize, stored.size() - consumed);
    const uint8_t* next_in = stored.data() + consumed;
    size_t available_out = window.size();
    uint8_t* next_out = window.data();
    BrotliDecoderResult result = brotli().BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                        &available_out, &next_out, nullptr);
    // The decoder advances next_in past what it read, so `consumed` is recomputed from the pointer
    // rather than assumed to be the whole chunk.
    consumed = static_cast<size_t>(next_in - stored.data());
    // Appends only the bytes written this round, from the start of the window up to next_out.
    out.insert(out.end(), window.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // A stream that stops before its last meta-block is damaged, not merely short.
        if (consumed == stored.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// m_assets is a span, so the caller's table must outlive this object. The stable sort keeps
// duplicate keys in table order, so a lookup returns the first of them.
EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedAsset> assets, std::vector<CspHash> global_hashes,
                               std::vector<std::pair<std::string, std::vector<CspHash>>> html_hashes)
    : m_assets(assets), m_global_hashes(std::move(global_hashes)), m_html_hashes(std::move(html_hashes)) {
  m_by_key.resize(m_assets.size());
  for (uint32_t i = 0; i < m_by_key.size(); ++i) m_by_key[i] = i;
  std::stable_sort(m_by_key.begin(), m_by_key.end(),
                   [&](uint32_t a, uint32_t b) { return m_assets[a].key < m_assets[b].key; });
}

void EmbeddedAssets::embedded_asset_setup(App& app) const { (void)app; }

// lower_bound finds the first index whose key is not less than `key`, and the equality check turns
// a near miss into nullopt.
std::optional<std::span<const uint8_t>> EmbeddedAssets::stored(std::string_view key) const {
  auto it = std::lower_bound(m_by_key.begin(), m_by_key.end(), key,
                             [&](uint32_t index, std::string_view k) { return m_assets[index].key < k; });
  if (it == m_by_key.end() || m_assets[*it].key != key) return std::nullopt;
  return m_assets[*it].stored;
}

// Decodes on every call; nothing is cached between calls.
std::optional<std::vector<uint8_t>> EmbeddedAssets::embedded_asset_get(std::string_view key) const {
  auto bytes = stored(key);
  if (!bytes) return std::nullopt;
  return brotli_decode(*bytes);
}

std::vector<std::pair<std::string_view, std::span<const uint8_t>>> EmbeddedAssets::embedded_asset_iter() const {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> entries;
  entries.reserve(m_assets.size());
  for (const auto& asset : m_assets) entries.emplace_back(asset.key, asset.stored);
  return entries;
}

// Global hashes come first. Only the first per-page entry with an equal key is appended, and any
// later duplicate is ignored.
std::vector<CspHash> EmbeddedAssets::embedded_asset_csp_hashes(std::string_view key) const {
  std::vector<CspHash> hashes = m_global_hashes;
  for (const auto& [html_key, list] : m_html_hashes) {
    if (html_key == key) {
      hashes.insert(hashes.end(), list.begin(), list.end());
      break;
    }
  }
  return hashes;
}

}  // namespace orbit
