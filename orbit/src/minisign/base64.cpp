#include "base64.h"

#include <array>

#include "orbit/format.h"

namespace orbit::minisign_detail {
namespace {

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return Error("empty input");
  // A foreign character is the most telling fault (a path, a line break, the file itself
  // instead of its Base64), so it is reported before the length.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kTable[c] == kInvalid && c != '=') return Error(format("invalid byte {} at offset {}", static_cast<unsigned>(c), i));
  }
  if (text.size() % 4 != 0) return Error(format("invalid length {}: not a multiple of 4", text.size()));

  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_chars = text.size() - padding;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int bit_count = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    uint8_t value = kTable[static_cast<uint8_t>(text[i])];
    if (value == kInvalid) return Error(format("misplaced padding at offset {}", i));
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // The bits left over after the last whole byte must be zero, or two different texts would
  // decode to the same bytes.
  if (bits != 0) return Error(format("invalid trailing bits at offset {}", data_chars - 1));
  return out;
}

}  // namespace orbit::minisign_detail
