#include <gtest/gtest.h>

#include <vector>

#include "shell/asset_table.hpp"
#include "support/temp_folder.hpp"
#include "tools/asset_pack.hpp"

namespace {

// A page build with the shapes the lookup has to handle; the video exists under two names.
struct PackedPage {
  TempFolder folder{"page"};
  PackedAssets packed;
  std::vector<StoredAsset> stored;

  PackedPage() {
    folder.write("index.html", "<!doctype html><title>entrée</title>");
    folder.write("about.html", "<p>à propos</p>");
    folder.write("docs/index.html", "<p>docs</p>");
    folder.write("assets/index-Ab12.js", "export default '/assets/vanilla_bg-Cd34.mp4';");
    folder.write("assets/index-Ef56.css", "body{margin:0}");
    const std::string video = std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(5000, 'v');
    folder.write("vanilla_bg.mp4", video);
    folder.write("assets/vanilla_bg-Cd34.mp4", video);
    folder.write(".gitkeep", "Déposez la vidéo ici\n");
    auto result = pack_page_folder(folder.path());
    EXPECT_TRUE(result.has_value()) << result.error();
    packed = std::move(*result);
    for (const auto& entry : packed.entries) {
      const std::string& stream = packed.streams[entry.stream];
      stored.push_back({entry.key, {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()}});
    }
  }
  AssetTable table() const { return AssetTable(stored); }
};

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

TEST(AssetPack, KeysEveryFileByItsPathAndStoresIdenticalFilesOnce) {
  PackedPage page;
  std::vector<std::string> keys;
  for (const auto& entry : page.packed.entries) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/.gitkeep", "/about.html", "/assets/index-Ab12.js",
                                            "/assets/index-Ef56.css", "/assets/vanilla_bg-Cd34.mp4",
                                            "/docs/index.html", "/index.html", "/vanilla_bg.mp4"}));
  EXPECT_EQ(page.packed.streams.size(), keys.size() - 1);
  EXPECT_EQ(page.packed.entries[4].stream, page.packed.entries[7].stream);
  for (const std::string& stream : page.packed.streams) {
    // Brotli stream header, low bits first: 1, then 5 in three bits, is a 22-bit window.
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(static_cast<unsigned char>(stream[0]) & 0x0F, 0x0B);
  }
}

TEST(AssetTable, LookupFallsBackInOrderAndEndsAtTheEntryPage) {
  PackedPage page;
  const AssetTable table = page.table();
  struct Case {
    const char* requested;
    const char* answered;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/index-Ab12.js", "/assets/index-Ab12.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/ABOUT", "/index.html"},
      {"/assets/INDEX-Ab12.js", "/index.html"},
      {"/nowhere/at/all.png", "/index.html"},
      {"/docs/", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = table.lookup(c.requested);
    ASSERT_TRUE(asset.has_value()) << c.requested << ": " << asset.error();
    EXPECT_EQ(asset->path, c.answered) << c.requested;
    EXPECT_EQ(asset->bytes, page.folder.read(std::string(c.answered).substr(1))) << c.requested;
  }
  auto plain = table.lookup("/vanilla_bg.mp4");
  auto hashed = table.lookup("/assets/vanilla_bg-Cd34.mp4");
  ASSERT_TRUE(plain && hashed);
  EXPECT_EQ(plain->bytes, hashed->bytes);
  EXPECT_EQ(plain->bytes.substr(4, 8), "ftypmp42");
  EXPECT_EQ(plain->media_type, "video/mp4");
}

TEST(AssetTable, WithoutAnEntryPageAnUnknownPathIsNotFound) {
  const std::string stream = *brotli_compress("body{}");
  const StoredAsset only[] = {{"/style.css", bytes_of(stream)}};
  const AssetTable table(only);
  EXPECT_TRUE(table.lookup("/style.css").has_value());
  EXPECT_FALSE(table.lookup("/index.html").has_value());
  EXPECT_EQ(table.resolve("/"), nullptr);
}

TEST(AssetTable, MediaTypesFollowTheExtension) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"/index.html", "<p>", "text/html"},
      {"/assets/index-Ab12.js", "x", "text/javascript"},
      {"/assets/index-Ef56.css", "x", "text/css"},
      {"/vanilla_bg.mp4", "x", "video/mp4"},
      {"/assets/app.JS", "x", "text/javascript"},
      {"/.gitkeep", "Déposez la vidéo ici\n", "text/plain"},
      {"/data.bin", std::string("\0\1\2", 3), "application/octet-stream"},
      {"/latin1", "\xE9t\xE9", "application/octet-stream"},
      {"/icon.svg", "<svg/>", "image/svg+xml"},
      {"/dir.js/readme", "x", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_of(c.path, c.bytes), c.type) << c.path;
}

TEST(AssetTable, DamagedStreamsFailInsteadOfServingPartialBytes) {
  const std::string whole = *brotli_compress(std::string(100000, 'a') + "fin");
  ASSERT_EQ(*brotli_decompress(bytes_of(whole)), std::string(100000, 'a') + "fin");
  EXPECT_FALSE(brotli_decompress(bytes_of(whole.substr(0, whole.size() - 2))).has_value());
  EXPECT_FALSE(brotli_decompress(bytes_of(whole + "x")).has_value());
  EXPECT_FALSE(brotli_decompress(bytes_of("\xff\xff\xff\xff garbage")).has_value());
}
