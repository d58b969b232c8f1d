// Content types of the local page origin: a file-signature detector and the extension table.
#include <array>
#include <cstring>

#include "orbit/assets.h"

namespace orbit {

namespace {

// A signature is a byte pattern at an offset; a mask byte of 0x00 makes that position a
// wildcard. The table is tried in order and the first match wins.
struct Signature {
  size_t offset;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match exactly
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array kSignatures = {
    // Images.
    Signature{0, "\x89PNG"sv, {}, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Signature{0, "GIF87a"sv, {}, "image/gif"},
    Signature{0, "GIF89a"sv, {}, "image/gif"},
    Signature{0, "RIFF\0\0\0\0WEBP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{0, "\0\0\1\0"sv, {}, "image/vnd.microsoft.icon"},
    Signature{0, "II*\0"sv, {}, "image/tiff"},
    Signature{0, "MM\0*"sv, {}, "image/tiff"},
    Signature{4, "ftypavif"sv, {}, "image/avif"},
    Signature{4, "ftypheic"sv, {}, "image/heic"},
    // Audio and video.
    Signature{4, "ftyp"sv, {}, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Signature{0, "OggS"sv, {}, "audio/ogg"},
    Signature{0, "fLaC"sv, {}, "audio/x-flac"},
    Signature{0, "ID3"sv, {}, "audio/mpeg"},
    Signature{0, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/x-wav"},
    // Fonts.
    Signature{0, "wOFF"sv, {}, "application/font-woff"},
    Signature{0, "wOF2"sv, {}, "font/woff2"},
    Signature{0, "\0\1\0\0\0"sv, {}, "application/font-sfnt"},
    Signature{0, "OTTO"sv, {}, "application/font-sfnt"},
    // Documents, archives and programs.
    Signature{0, "%PDF-"sv, {}, "application/pdf"},
    Signature{0, "PK\3\4"sv, {}, "application/zip"},
    Signature{0, "\x1F\x8B\x08"sv, {}, "application/gzip"},
    Signature{0, "BZh"sv, {}, "application/x-bzip2"},
    Signature{0, "\xFD" "7zXZ\0"sv, {}, "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, {}, "application/x-7z-compressed"},
    Signature{0, "\0asm"sv, {}, "application/wasm"},
    Signature{0, "\x7F" "ELF"sv, {}, "application/x-executable"},
    // Text.
    Signature{0, "<?xml"sv, {}, "text/xml"},
    Signature{0, "#!"sv, {}, "text/x-shellscript"},
    Signature{0, "\xEF\xBB\xBF"sv, {}, "text/plain"},
};

// HTML is recognised after optional leading white space, case-insensitively, when the tag
// is followed by ">" or a space.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",     "<P",  "<!--"};

bool matches(const Signature& s, std::span<const uint8_t> body) {
  if (body.size() < s.offset + s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    uint8_t mask = s.mask.empty() ? 0xFF : static_cast<uint8_t>(s.mask[i]);
    if ((body[s.offset + i] & mask) != (static_cast<uint8_t>(s.pattern[i]) & mask)) return false;
  }
  return true;
}

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool is_html(std::span<const uint8_t> body) {
  size_t start = 0;
  while (start < body.size() && (body[start] == '\t' || body[start] == '\n' || body[start] == '\f' ||
                                 body[start] == '\r' || body[start] == ' '))
    ++start;
  auto rest = body.subspan(start);
  for (std::string_view tag : kHtmlTags) {
    if (rest.size() <= tag.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < tag.size() && equal; ++i) equal = upper(rest[i]) == static_cast<uint8_t>(tag[i]);
    if (equal && (rest[tag.size()] == '>' || rest[tag.size()] == ' ')) return true;
  }
  return false;
}

std::string_view type_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr std::array<Entry, 16> kTable = {{
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& entry : kTable)
    if (entry.ext == ext) return entry.type;
  // Everything else, "png" included, is served as HTML: the signature detector has already
  // recognised every real PNG before the table is consulted.
  return "text/html";
}

}  // namespace

std::optional<std::string_view> sniff_content_type(std::span<const uint8_t> body) {
  for (const auto& signature : kSignatures)
    if (matches(signature, body)) return signature.type;
  if (is_html(body)) return "text/html";
  return std::nullopt;
}

std::string_view asset_content_type(std::string_view path, std::span<const uint8_t> body) {
  if (path.ends_with(".svg")) return type_from_extension(path);
  auto sniffed = sniff_content_type(body);
  if (!sniffed || *sniffed == "text/plain") return type_from_extension(path);
  return *sniffed;
}

}  // namespace orbit
