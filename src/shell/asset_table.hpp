// The page's files, built into the executable as Brotli streams and served to the webview.
// Keys are URL paths beginning with "/", compared exactly; several keys may share one stream.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

struct StoredAsset {
  std::string_view path;
  std::span<const unsigned char> stream;
};

struct Asset {
  std::string path;  // the key that answered
  std::string_view media_type;
  std::string bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const StoredAsset> entries) : entries_(entries) {}

  // The exact key, else the path with ".html", then with "/index.html" appended, else the entry
  // page; null only when the table has no entry page either.
  const StoredAsset* resolve(std::string_view path) const;
  // The resolved file decompressed whole, with the media type of its key.
  Outcome<Asset> lookup(std::string_view path) const;
  std::span<const StoredAsset> entries() const { return entries_; }

 private:
  const StoredAsset* find(std::string_view key) const;
  std::span<const StoredAsset> entries_;
};

inline constexpr std::string_view entry_page_path = "/index.html";

// Media type by the key's extension; a file of another kind is plain text when its bytes are
// UTF-8 text, octet stream otherwise.
std::string_view media_type_of(std::string_view path, std::string_view bytes);

Outcome<std::string> brotli_decompress(std::span<const unsigned char> stream);

// The table generated from the page build of this executable (linked into the launcher only).
const AssetTable& embedded_assets();
