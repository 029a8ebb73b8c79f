/*
 * Finds embedded files and page hashes by binary search over key-sorted tables, and unpacks a
 * file's brotli body when it is asked for. A lookup goes through `find`, whose entry tells `get`
 * where the body starts in the blob and how long it must become. The table owns none of this data,
 * so the arrays behind it must outlive both the table and the hash views it hands out. The content
 * type is worked out separately, from the key's text alone.
 */
#include "platform/framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace pelko::framework {

// The search stops at the first key not less than `key`, so an absent key lands on a neighbour or
// the end; hence the equality test.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  std::string out(asset->size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written: a longer body does not
  // fit and fails, a shorter one is caught by the comparison with `size`.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset->compressed_size, blob_ + asset->offset, &decoded,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) return std::nullopt;
  return out;
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view html_key) const {
  std::vector<std::string_view> out(global_.begin(), global_.end());
  auto it = std::lower_bound(pages_.begin(), pages_.end(), html_key,
                             [](const PageScriptHashes& p, std::string_view k) { return p.key < k; });
  if (it != pages_.end() && it->key == html_key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"avif", "image/avif"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"gif", "image/gif"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"m4a", "audio/mp4"},
      {"map", "application/json"},
      {"mjs", "text/javascript"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  // `lower_bound` needs this order; an extension added out of place stops the build instead of
  // being missed at run time.
  static_assert(std::ranges::is_sorted(kTypes, {}, [](const auto& t) { return t.first; }));
  // Only the last path segment counts: the dot in "/v1.2/readme" gives no extension, while
  // "/a/Logo.PNG" ends up as "png".
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const auto& entry, const std::string& e) { return entry.first < e; });
  if (it == std::end(kTypes) || it->first != ext) return "application/octet-stream";
  return it->second;
}

}  // namespace pelko::framework
