/*
 * Tests the asset layer of the local page origin: Brotli-stored embedded assets, the request
 * handler that maps an address to an asset, and the content-type detector. A single shared fixture
 * compresses known texts at start-up and builds an EmbeddedAssets over them. The handler tests run
 * addresses through local_asset_response and check the body, the status and the headers.
 * RecordingAssets logs every key the handler asks for, which pins down the order of its four
 * lookups.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbit/assets.h"
#include "orbit/embedded_assets.h"

namespace orbit {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte and text conversions copy one byte per char, so any embedded NUL or high byte round-trips
// unchanged.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes compress(std::string_view text) {
  // The bound from BrotliEncoderMaxCompressedSize plus a little slack gives the encoder room for
  // any input, including the empty string.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  Bytes out(size);
  // EXPECT_TRUE is used because gtest's ASSERT macros can only appear in functions returning void.
  // On success the encoder writes the real compressed length back into `size`.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  // Trims the buffer from the worst-case bound to the bytes actually written.
  out.resize(size);
  return out;
}

// Non-ASCII but well-formed UTF-8, so the handler's validity check passes and the page is served
// byte for byte.
const std::string kIndex = "<!DOCTYPE html>\n<html lang=\"ru\"><body><p>Загрузка — Halvenor</p></body></html>\n";
// The length 16 is given explicitly because the literal holds NUL bytes that would otherwise end
// it. The body starts with the PNG signature, so the detector types it image/png whatever the path
// says.
const std::string kLogo = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(200, '\x11');
const std::string kDocs = "<html><p>docs</p></html>";
// \xFF and the lone lead byte \xC3 are ill-formed, while \xE2\x82\xAC is a complete three-byte
// sequence. The expected served form replaces only the two bad bytes, each with U+FFFD.
const std::string kBadUtf8 = "<p>0123456789\xFF\xC3</p><p>abcdefgh\xE2\x82\xAC</p>";

// The stored forms live as long as the test program; providers refer to them.
struct Fixture {
  // Members are initialised in declaration order, so these vectors are filled before `table`
  // (which refers to them) and `assets` (which refers to `table`) are built.
  Bytes index = compress(kIndex), logo = compress(kLogo), docs = compress(kDocs), bad = compress(kBadUtf8);
  // Half of a valid stream stops before its final meta-block, so decoding fails and the key
  // behaves as absent.
  Bytes truncated = [] {
    Bytes b = compress(kDocs + kDocs);
    b.resize(b.size() / 2);
    return b;
  }();
  // Keys are deliberately not in sorted order, so iteration order and lookup order can be told
  // apart.
  std::vector<EmbeddedAsset> table = {
      {"/index.html", index}, {"/logo.png", logo},           {"/docs/index.html", docs},
      {"/bad.html", bad},     {"/broken.html", truncated},
  };
  EmbeddedAssets assets{table};
};

// The function-local static is built on first use and lives until the program exits, which keeps
// every span into it valid across tests.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Lookup matches keys exactly: no slash is added or trimmed, and case is significant.
TEST(EmbeddedAssets, LookupIsExactAndDecodes) {
  auto& assets = fixture().assets;
  EXPECT_EQ(text_of(*assets.embedded_asset_get("/index.html")), kIndex);
  EXPECT_EQ(text_of(*assets.embedded_asset_get("/logo.png")), kLogo);
  EXPECT_FALSE(assets.embedded_asset_get("index.html"));
  EXPECT_FALSE(assets.embedded_asset_get("/Index.html"));
  EXPECT_FALSE(assets.embedded_asset_get("/index.html/"));
  EXPECT_FALSE(assets.embedded_asset_get(""));
  // A stream cut short is treated exactly like an absent key.
  EXPECT_FALSE(assets.embedded_asset_get("/broken.html"));
}

TEST(EmbeddedAssets, IterationKeepsTableOrderAndStoredBytes) {
  auto& f = fixture();
  auto entries = f.assets.embedded_asset_iter();
  ASSERT_EQ(entries.size(), f.table.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, f.table[i].key);
    // Equal data pointers show that iteration hands out the stored bytes themselves rather than a
    // decoded copy.
    EXPECT_EQ(entries[i].second.data(), f.table[i].stored.data()) << "iteration must not decode";
    EXPECT_EQ(entries[i].second.size(), f.table[i].stored.size());
  }
}

// The shared fixture was built without hashes, so it returns none. Here the global list comes
// first, then the per-file list, and an unlisted key gets only the global entry.
TEST(EmbeddedAssets, ContentSecurityHashesAreGlobalThenPerFile) {
  EXPECT_TRUE(fixture().assets.embedded_asset_csp_hashes("/index.html").empty());
  Bytes stored = compress("x");
  std::vector<EmbeddedAsset> table = {{"/a.html", stored}};
  EmbeddedAssets assets(table, {{"'sha256-g'"}}, {{"/a.html", {{"'sha256-a'"}}}});
  auto a = assets.embedded_asset_csp_hashes("/a.html");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].value, "'sha256-g'");
  EXPECT_EQ(a[1].value, "'sha256-a'");
  EXPECT_EQ(assets.embedded_asset_csp_hashes("/b.html").size(), 1u);
}

TEST(BrotliDecode, CrossesManyWindowsAndRejectsDamage) {
  // Larger than several 4,096-byte windows on both sides, and not trivially compressible.
  std::string big;
  // A fixed-seed linear congruential sequence over seven letters gives the same 100,000 bytes on
  // every run, varied enough that the compressed form stays large.
  uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245u + 12345u;
    big.push_back(static_cast<char>('a' + (x >> 16) % 7));
  }
  Bytes stored = compress(big);
  // More than two windows of compressed input forces the decoder loop through several rounds of
  // both NEEDS_MORE_INPUT and NEEDS_MORE_OUTPUT.
  ASSERT_GT(stored.size(), 4096u * 2);
  auto decoded = brotli_decode(stored);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text_of(*decoded), big);

  // An empty text still compresses to a valid stream, which decodes to zero bytes. Zero input
  // bytes, by contrast, are not a stream at all and are rejected.
  EXPECT_EQ(brotli_decode(compress(""))->size(), 0u);
  EXPECT_FALSE(brotli_decode({}));
  Bytes cut(stored.begin(), stored.begin() + stored.size() - 1);
  // Dropping only the last byte leaves the decoder asking for input after everything was consumed,
  // which counts as damage.
  EXPECT_FALSE(brotli_decode(cut));
  Bytes garbage = bytes_of("this is not brotli at all, not even close");
  EXPECT_FALSE(brotli_decode(garbage));
}

// ---- local_asset_response -----------------------------------------------------------------

struct Case {
  std::string address;
  // The expected body after decoding and, for HTML keys, UTF-8 repair.
  std::string body;  // expected decoded body
  std::string type;
};

TEST(LocalAssetResponse, ServesThePathItsFallbacksOrTheBootPage) {
  const std::string kSvgType = "image/svg+xml";
  // Each case traces one path through the handler. The query or fragment is cut at the first "?"
  // or "#", one trailing and one leading slash are dropped, and %6C decodes to "l". The type is
  // chosen from the requested path, not the key that was served: "/picture.svg" serves the boot
  // page as image/svg+xml. An address outside the local origin yields an empty path and so the
  // boot page.
  const std::vector<Case> cases = {
      {"orbit://localhost", kIndex, "text/html"},
      {"orbit://localhost/", kIndex, "text/html"},
      {"orbit://localhost/index.html", kIndex, "text/html"},
      {"orbit://localhost/index", kIndex, "text/html"},  // through the ".html" fallback
      {"orbit://localhost/logo.png", kLogo, "image/png"},
      {"orbit://localhost/logo.png/", kLogo, "image/png"},
      {"orbit://localhost/logo.png?v=2#top", kLogo, "image/png"},
      {"orbit://localhost/logo.png#frag?x", kLogo, "image/png"},
      {"orbit://localhost//logo.png", kLogo, "image/png"},
      {"orbit://localhost/%6Cogo.png", kLogo, "image/png"},
      {"orbit://localhost/%6cogo.png", kLogo, "image/png"},
      {"orbit://localhost/Logo.png", kIndex, "text/html"},
      {"orbit://localhost/missing.js", kIndex, "text/html"},
      {"orbit://localhost/a/b/c/d/e.css", kIndex, "text/html"},
      {"orbit://localhost/picture.svg", kIndex, kSvgType},
      {"orbit://localhost/logo.png.svg", kIndex, kSvgType},
      {"orbit://otherhost/logo.png", kIndex, "text/html"},
      {"orbit://localhostx/logo.png", kIndex, "text/html"},
      {"https://app.halvenor.com/logo.png", kIndex, "text/html"},
      {"orbit://localhost?/logo.png", kIndex, "text/html"},
      {"orbit://localhost/docs", kDocs, "text/html"},  // through the "/index.html" fallback
      {"orbit://localhost/docs/", kDocs, "text/html"},
      {"orbit://localhost/broken.html", kIndex, "text/html"},  // undecodable counts as absent
      {"orbit://localhost/bad.html", "<p>0123456789\xEF\xBF\xBD\xEF\xBF\xBD</p><p>abcdefgh\xE2\x82\xAC</p>",
       "text/html"},
      {"", kIndex, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The window origin passed in is echoed unchanged in Access-Control-Allow-Origin.
    auto r = local_asset_response(c.address, "orbit://localhost", fixture().assets);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text_of(r.body), c.body);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "orbit://localhost");
  }
}

TEST(LocalAssetResponse, HeadersKeepTheirOrderAndNameTheAskingWindow) {
  std::vector<HttpHeader> extra = {{"X-Frame-Options", "DENY"}};
  // Caller headers come first, then Access-Control-Allow-Origin, and Content-Type is appended
  // last, once the body is known.
  auto r = local_asset_response("orbit://localhost/logo.png", "http://localhost:3100", fixture().assets, extra);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name, "X-Frame-Options");
  EXPECT_EQ(r.headers[1].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[1].value, "http://localhost:3100");
  EXPECT_EQ(r.headers[2].name, "Content-Type");
}

// Records every key asked for, and answers only the keys it was given.
class RecordingAssets final : public AssetProvider {
 public:
  explicit RecordingAssets(std::vector<std::string> present) : m_present(std::move(present)) {}
  void embedded_asset_setup(App&) const override {}
  // Records the key before answering, so misses appear in `asked` as well as hits.
  std::optional<Bytes> embedded_asset_get(std::string_view key) const override {
    asked.emplace_back(key);
    for (const auto& p : m_present)
      if (p == key) return bytes_of("<html>" + p + "</html>");
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> embedded_asset_iter() const override { return {}; }
  std::vector<CspHash> embedded_asset_csp_hashes(std::string_view) const override { return {}; }
  // Declared mutable because embedded_asset_get is const.
  mutable std::vector<std::string> asked;

 private:
  std::vector<std::string> m_present;
};

TEST(LocalAssetResponse, NormalisesThePathAndTriesTheFourKeysInOrder) {
  struct Lookup {
    std::string address;
    std::vector<std::string> asked;
  };
  // Only "/index.html" exists, so every lookup chain ends there. For "/" the empty path becomes
  // "index.html" and the first key already hits. "%2F" decodes to "//", loses one slash, and gives
  // the key "/". A malformed escape stays literal. "%FF" and the incomplete "%E2%82" each become a
  // single U+FFFD.
  const std::vector<Lookup> cases = {
      {"orbit://localhost/x", {"/x", "/x.html", "/x/index.html", "/index.html"}},
      {"orbit://localhost/", {"/index.html"}},
      {"orbit://localhost/%2F", {"/", "/.html", "//index.html", "/index.html"}},
      {"orbit://localhost/a%20b/", {"/a b", "/a b.html", "/a b/index.html", "/index.html"}},
      {"orbit://localhost/%zz%4", {"/%zz%4", "/%zz%4.html", "/%zz%4/index.html", "/index.html"}},
      {"orbit://localhost/%FF", {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD/index.html", "/index.html"}},
      {"orbit://localhost/%E2%82", {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD/index.html", "/index.html"}},
      {"orbit://localhost/%E2%82%AC", {"/\xE2\x82\xAC", "/\xE2\x82\xAC.html", "/\xE2\x82\xAC/index.html", "/index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A fresh provider per case keeps the recorded keys from piling up across addresses.
    RecordingAssets assets({"/index.html"});
    auto r = local_asset_response(c.address, "orbit://localhost", assets);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(assets.asked, c.asked);
  }
}

TEST(LocalAssetResponse, WithoutABootPageTheReplyIs500) {
  RecordingAssets assets({});
  // All four lookups miss, so the reply is a 500 plain-text message. The message names the
  // normalised path, which has no leading slash and no query.
  auto r = local_asset_response("orbit://localhost/logo.txt?x", "orbit://localhost", assets);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text_of(r.body), "asset not found: logo.txt");
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "text/plain");
  ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "orbit://localhost");

  auto root = local_asset_response("orbit://localhost/", "orbit://localhost", assets);
  EXPECT_EQ(text_of(root.body), "asset not found: index.html");
}

// ---- Content types ---------------------------------------------------------------------------

TEST(AssetContentType, SignatureFirstThenTheExtensionTable) {
  struct TypeCase {
    std::string path, body, type;
  };
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // A recognised signature beats the extension, except ".svg", which is checked first. When
  // nothing is recognised, or only the byte-order mark's text/plain, the extension table decides.
  // Anything missing from the table, including "png", "JS" and "gz", becomes text/html.
  const std::vector<TypeCase> cases = {
      {"logo.png", png, "image/png"},
      {"logo", png, "image/png"},
      {"logo.txt", png, "image/png"},
      {"logo.svg", png, "image/svg+xml"},  // ".svg" wins over any signature
      {"fake.png", "not a picture", "text/html"},
      {"a.bin", "x", "application/octet-stream"},
      {"a.css", "body{}", "text/css"},
      {"a.less", "x", "text/css"},
      {"a.sass", "x", "text/css"},
      {"a.styl", "x", "text/css"},
      {"a.csv", "1,2", "text/csv"},
      {"a.html", "plain", "text/html"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.js", "let a", "text/javascript"},
      {"a.mjs", "export", "text/javascript"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "x", "video/mp4"},
      {"a.rtf", "x", "application/rtf"},
      {"a.txt", "hello", "text/plain"},
      {"a.txt", "\xEF\xBB\xBFhello", "text/plain"},   // the detector's text/plain defers to the table
      {"a.css", "\xEF\xBB\xBF" "body{}", "text/css"},
      {"a.JS", "x", "text/html"},                      // extensions are case-sensitive
      {"noext", "hello", "text/html"},
      {"archive.tar.gz", "x", "text/html"},
      {"a.json", "<!-- comment -->", "text/html"},     // a signature beats the extension
      {"a.js", "\x1F\x8B\x08\0", "application/gzip"},
      {"a.js", "GIF89a....", "image/gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.body);
    EXPECT_EQ(asset_content_type(c.path, bytes_of(c.body)), c.type);
  }
}

TEST(SniffContentType, RecognisesHtmlAfterWhiteSpaceWithoutRegardToCase) {
  // A tag counts only when the byte after it is ">" or a space. So "<p" (nothing follows), "<b\t"
  // and "<ab>" fail, and the vertical tab is not skipped as leading white space.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<!DOCTYPE html>", true}, {"<!doctype HTML>", true}, {" \t\r\n\f<html>", true},
      {"<HEAD ", true},           {"<script>", true},       {"<iframe ", true},
      {"<h1>", true},             {"<div>", true},          {"<font>", true},
      {"<table>", true},          {"<a href=x>", true},     {"<style>", true},
      {"<title>", true},          {"<b>", true},            {"<body>", true},
      {"<br>", true},             {"<p>", true},            {"<!-- x -->", true},
      {"<ab>", false},            {"<p", false},            {"<b\t", false},
      {"x<html>", false},         {"<h2>", false},          {"", false},
      {"\v<html>", false},
  };
  for (const auto& [body, html] : cases) {
    SCOPED_TRACE(body);
    auto type = sniff_content_type(bytes_of(body));
    if (html) {
      ASSERT_TRUE(type);
      EXPECT_EQ(*type, "text/html");
    } else {
      EXPECT_FALSE(type && *type == "text/html");
    }
  }
  EXPECT_EQ(*sniff_content_type(bytes_of("\x89PNG")), "image/png");
  // Three bytes are shorter than the four-byte PNG pattern and match no HTML tag, so nothing is
  // detected.
  EXPECT_FALSE(sniff_content_type(bytes_of("\x89PN")));
}

}  // namespace
}  // namespace orbit
