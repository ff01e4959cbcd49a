// Platform files only: a path below the launcher folder as the names to walk one by one.
#pragma once

#include <filesystem>
#include <vector>

#include "core/outcome.hpp"
#include "core/path_text.hpp"

namespace platform {

// The pieces of `path` below `root`; a path that is not strictly below it is refused.
inline Outcome<std::vector<std::filesystem::path>> pieces_below(
    const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto outside = [&] {
    return failure("chemin hors du dossier du launcher (" + path_text(path) + ")");
  };
  std::vector<std::filesystem::path> pieces;
  for (const auto& piece : path.lexically_relative(root)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return outside();
    pieces.push_back(piece);
  }
  if (pieces.empty()) return outside();
  return pieces;
}

}  // namespace platform
