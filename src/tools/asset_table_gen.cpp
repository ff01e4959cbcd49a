// Build-time tool: asset_table_gen PAGE_DIR OUT_DIR
// Packs the page build's output folder into the sources that embed the asset table.
#include <cstdio>

#include "tools/asset_pack.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: asset_table_gen PAGE_DIR OUT_DIR\n");
    return 2;
  }
  auto packed = pack_page_folder(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "asset_table_gen: %s\n", packed.error().c_str());
    return 1;
  }
  if (auto written = write_embedding(*packed, argv[2]); !written) {
    std::fprintf(stderr, "asset_table_gen: %s\n", written.error().c_str());
    return 1;
  }
  std::size_t stored = 0;
  for (const auto& stream : packed->streams) stored += stream.size();
  std::printf("asset table: %zu entries, %zu streams, %zu bytes stored\n", packed->entries.size(),
              packed->streams.size(), stored);
  return 0;
}
