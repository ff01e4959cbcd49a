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

// The text of a manifest path that passed normalisation, without owning it: a view into the
// manifest's own text or into a scratch buffer. Only normalise_view makes one. For walks over
// whole manifests, where most paths are looked at and few are kept.
class NormalisedView {
 public:
  std::string_view text() const { return text_; }

 private:
  explicit NormalisedView(std::string_view text) : text_(text) {}
  friend Outcome<NormalisedView> normalise_view(std::string_view written, std::string& scratch);
  friend class NormalisedPath;
  std::string_view text_;
};

// A manifest path that passed normalisation: UTF-8, '/' between pieces, no leading '/', not
// empty, no piece that could leave the launcher folder.
class NormalisedPath {
 public:
  explicit NormalisedPath(NormalisedView view) : text_(view.text()) {}
  const std::string& text() const { return text_; }
  NormalisedView view() const;
  friend bool operator==(const NormalisedPath&, const NormalisedPath&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view invalid_manifest_path_text = "Chemin invalide dans le manifest: ";

// Trims white space, turns '\' into '/', drops leading '/'. Fails with "Chemin de fichier vide
// dans le manifest", or with "Chemin invalide dans le manifest: {written}" for a first piece ".",
// any "..", a drive designator, a NUL byte, or a piece of dots and spaces holding two dots or
// more (which Windows may read as "..").
Outcome<NormalisedPath> normalise_manifest_path(std::string_view written);

// The same rule without copying: the view points into `written`, or into `scratch` when a
// backslash had to be turned; it is valid while both are.
Outcome<NormalisedView> normalise_view(std::string_view written, std::string& scratch);

// The launcher folder followed by the pieces of the path, each as one name; an empty piece adds
// only a separator. Always strictly inside the folder.
std::filesystem::path local_path(const std::filesystem::path& launcher_folder,
                                 const NormalisedPath& path);

// An MPQ archive anywhere below Data, or Wow.exe at the root; ASCII letter case ignored.
bool is_tracked_file(std::string_view normalised);

// news.md at the root, ASCII letter case ignored; it is never downloaded.
bool is_news_file(std::string_view path);

// Length from the file system's metadata, links followed; none when it cannot be read.
std::optional<std::uint64_t> metadata_size(const std::filesystem::path& path);

// The metadata size, or else the end position of the file opened for reading; none when neither
// can be had.
std::optional<std::uint64_t> probed_size(const std::filesystem::path& path);

// Probed sizes of many entries of one launcher folder, reusing one buffer for their local paths.
class LocalSizer {
 public:
  explicit LocalSizer(const std::filesystem::path& launcher_folder);
  // The probed size of the entry's local path (the same path as local_path gives).
  std::optional<std::uint64_t> probed_size(NormalisedView path);

 private:
  std::filesystem::path::string_type buffer_;
  std::size_t folder_length_;
};
