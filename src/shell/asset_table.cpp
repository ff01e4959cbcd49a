/*
 * Answers a URL path with a file unpacked from the Brotli streams built into the executable.
 * lookup resolves the path to a stored entry, decompresses its stream in full, then picks the
 * media type from the key that matched or, failing a known extension, from the bytes. Nothing is
 * cached, so each lookup decompresses again. The lookups leave the table unchanged.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/utf8.hpp"

const StoredAsset* AssetTable::find(std::string_view key) const {
  for (const StoredAsset& entry : entries_) {
    if (entry.path == key) return &entry;
  }
  return nullptr;
}

// With no "/guide" key, "/guide" tries "/guide.html", then "/guide/index.html", then
// "/index.html". A mistyped path therefore gives the entry page rather than a failure.
const StoredAsset* AssetTable::resolve(std::string_view path) const {
  if (const auto* hit = find(path)) return hit;
  if (const auto* hit = find(std::string(path) + ".html")) return hit;
  if (const auto* hit = find(std::string(path) + "/index.html")) return hit;
  return find(entry_page_path);
}

Outcome<Asset> AssetTable::lookup(std::string_view path) const {
  const StoredAsset* entry = resolve(path);
  if (!entry) return failure("not found: " + std::string(path));
  auto bytes = brotli_decompress(entry->stream);
  if (!bytes) return failure(std::string(entry->path) + ": " + bytes.error());
  Asset asset;
  asset.path = std::string(entry->path);
  // The type must be settled before the move below, since it may depend on the bytes.
  asset.media_type = media_type_of(entry->path, *bytes);
  asset.bytes = std::move(*bytes);
  return asset;
}

std::string_view media_type_of(std::string_view path, std::string_view bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> by_extension = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // Only the last segment counts: "/v1.2/readme" has no extension. A leading dot does not start
  // one either, so "/.json" is judged by its bytes.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string extension(name.substr(dot));
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [known, type] : by_extension) {
      if (extension == known) return type;
    }
  }
  // A NUL byte is valid UTF-8, so it needs a test of its own.
  const bool text = utf8_valid(bytes) && bytes.find('\0') == std::string_view::npos;
  return text ? "text/plain" : "application/octet-stream";
}

Outcome<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return failure("brotli: out of memory");
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the final call can deliver bytes too. An
    // output of 150000 bytes arrives as 65536, 65536 and 18928.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return failure("brotli: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // The first call was given the whole stream, so a request for more input means that it is
      // cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return failure("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return failure(std::string("brotli: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}
