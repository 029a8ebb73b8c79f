#pragma once
// The interface's static files, carried inside the executable: brotli-compressed
// bodies keyed by URL path ("/index.html"), and the script hashes from which each
// HTML page's content-security policy is completed. The tables are generated at
// build time (cmake/PelkoEmbed.cmake) and are constant; a table is a cheap view.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::framework {

struct EmbeddedAsset {
  std::string_view key;         // "/index.html"
  std::size_t offset;           // of the compressed body in the blob
  std::size_t compressed_size;
  std::size_t size;             // decompressed
};

struct PageScriptHashes {
  std::string_view key;                      // an HTML page
  std::span<const std::string_view> hashes;  // "'sha256-…'" of its inline scripts, in document order
};

class AssetTable {
 public:
  AssetTable() = default;
  // `assets` and `pages` are sorted by key.
  AssetTable(const unsigned char* blob, std::span<const EmbeddedAsset> assets,
             std::span<const std::string_view> global_script_hashes, std::span<const PageScriptHashes> pages)
      : blob_(blob), assets_(assets), global_(global_script_hashes), pages_(pages) {}

  std::span<const EmbeddedAsset> entries() const { return assets_; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The decompressed body; nothing when the key is absent or its body does not
  // decompress. Each call decompresses anew.
  std::optional<std::string> get(std::string_view key) const;
  // The hashes of every script file, then the page's own inline-script hashes
  // (the global ones alone for a page without inline scripts).
  std::vector<std::string_view> script_hashes(std::string_view html_key) const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  const unsigned char* blob_ = nullptr;
  std::span<const EmbeddedAsset> assets_;
  std::span<const std::string_view> global_;
  std::span<const PageScriptHashes> pages_;
};

// The content type for a key, from its file extension ("application/octet-stream"
// when unknown).
std::string_view mime_type_for(std::string_view key);

}  // namespace pelko::framework
