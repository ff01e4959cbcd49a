// Paths named by a manifest. They come from the server, so they reach the disk, the network, the
// page or a message only after normalisation, which guarantees that they stay inside the
// launcher folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

// A manifest path that passed normalisation: UTF-8, '/' between pieces, no leading '/', not
// empty, no piece that could leave the launcher folder. Only normalise_manifest_path makes one.
class NormalisedPath {
 public:
  const std::string& text() const { return text_; }
  friend bool operator==(const NormalisedPath&, const NormalisedPath&) = default;

 private:
  explicit NormalisedPath(std::string text) : text_(std::move(text)) {}
  friend Outcome<NormalisedPath> normalise_manifest_path(std::string_view written);
  std::string text_;
};

// Trims white space, turns '\' into '/', drops leading '/'. Fails with "Chemin de fichier vide
// dans le manifest", or with "Chemin invalide dans le manifest: {written}" for a first piece ".",
// any "..", a drive designator, a NUL byte, or a piece of dots and spaces holding two dots or
// more (which Windows may read as "..").
Outcome<NormalisedPath> normalise_manifest_path(std::string_view written);

// The launcher folder followed by the pieces of the path, each as one name; an empty piece adds
// only a separator. Always strictly inside the folder.
std::filesystem::path local_path(const std::filesystem::path& launcher_folder, const NormalisedPath& path);

// An MPQ archive anywhere below Data, or Wow.exe at the root; ASCII letter case ignored.
bool is_tracked_file(std::string_view normalised);

// news.md at the root, ASCII letter case ignored; it is never downloaded.
bool is_news_file(std::string_view path);

// Length from the file system's metadata, links followed; none when it cannot be read.
std::optional<std::uint64_t> metadata_size(const std::filesystem::path& path);

// The metadata size, or else the end position of the file opened for reading; none when neither
// can be had.
std::optional<std::uint64_t> probed_size(const std::filesystem::path& path);
