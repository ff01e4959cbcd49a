// No link followed below the launcher folder.
//
// Writes, renames and deletes in the launcher folder never go through a symbolic link (or a
// junction or other reparse point on Windows) below it: a planted `Data -> ..` or `X.part ->
// /elsewhere` must not make the launcher write or delete outside the folder. `root` itself is
// the player's choice and may be reached through links; every folder between `root` and the last
// name of `path` must be a real folder, and the last name is never followed (it is created anew,
// replaced or removed as a name). `path` is `root` followed by the pieces below it. A path that
// passes through a link fails with `link_refused_text`; other failures carry the system's
// description. The download files made this way are OutputFile::create_new_below and
// OutputFile::open_existing_below (download_files.hpp).
#pragma once

#include <filesystem>
#include <string>

#include "core/outcome.hpp"
#include "core/path_text.hpp"
#include "platform/download_files.hpp"

namespace platform {

// The same text on every system.
inline std::string link_refused_text(const std::filesystem::path& piece) {
  return "lien symbolique ou jonction refusé dans le dossier du launcher (" + path_text(piece) +
         ")";
}

// A file that has another name besides this one (a hard link) is never written through: its
// other name may lie outside the launcher folder.
inline std::string hard_link_refused_text(const std::filesystem::path& piece) {
  return "fichier à plusieurs liens refusé dans le dossier du launcher (" + path_text(piece) + ")";
}

// Creates every missing folder from `root` down to `folder`.
Outcome<void> create_folders_below(const std::filesystem::path& root,
                                   const std::filesystem::path& folder);

// Renames `from` to `to`, replacing what `to` names (a link there is replaced, not followed).
Outcome<void> rename_below(const std::filesystem::path& root, const std::filesystem::path& from,
                           const std::filesystem::path& to);

// Removes the file that `path` names (a link there is removed itself, its target is untouched).
Outcome<void> remove_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace platform
