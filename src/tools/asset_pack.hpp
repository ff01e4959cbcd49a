// Turns the page build's output folder into the launcher's asset table: one Brotli stream per
// distinct file content, keyed by each file's path below the folder with a leading "/".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

struct PackedAsset {
  std::string key;
  std::size_t stream = 0;  // index into PackedAssets::streams
};

struct PackedAssets {
  std::vector<std::string> streams;
  std::vector<PackedAsset> entries;  // sorted by key
};

// Quality 11 with a 22-bit window: the table's streams are decoded by any complete decoder.
inline constexpr int asset_brotli_quality = 11;
inline constexpr int asset_brotli_window_bits = 22;

Outcome<std::string> brotli_compress(std::string_view bytes);

Outcome<PackedAssets> pack_page_folder(const std::filesystem::path& folder);

// Writes asset_stream_N.br for each stream, embedded_assets.S that includes them and
// embedded_assets.cpp that defines embedded_assets(). Files whose content is unchanged are left
// alone so the build does not redo their work.
Outcome<void> write_embedding(const PackedAssets& packed, const std::filesystem::path& out_dir);
