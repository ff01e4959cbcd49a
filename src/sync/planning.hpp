// What an update takes: the tracked files to download and the tracked files to delete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest_paths.hpp"

struct PlannedDownload {
  NormalisedPath path;
  std::string hash;
  std::uint64_t size = 0;
  std::optional<ManifestChunkIndex> chunks{};  // the entry's chunk index, when it names one
  // The local file has this size already but the entry's hash changed (a fix of the same size):
  // it is to be replaced, not skipped as present.
  bool replace = false;
};

// Tracked entries of the remote manifest whose local file is missing or of another size, in the
// manifest's order; with the stored manifest, also those it lists under the same path with
// another `hash` (a fix of the same size would never arrive otherwise; local files are not
// hashed). The first path that fails normalisation, tracked or not, fails the list with its text.
Outcome<std::vector<PlannedDownload>> plan_download_list(
    const std::filesystem::path& launcher_folder, const InstallManifest& remote,
    const InstallManifest* stored = nullptr);

// Tracked entries of the stored manifest that the remote manifest no longer lists under any
// letter case (full Unicode lower case), in the stored manifest's order and letter case. Paths
// that fail normalisation are passed over on both sides. Looks at no file.
std::vector<NormalisedPath> plan_delete_list(const InstallManifest& stored,
                                             const InstallManifest& remote);
