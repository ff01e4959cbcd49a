#include "sync/planning.hpp"

#include <unordered_set>

#include "core/unicode_case.hpp"

Outcome<std::vector<PlannedDownload>> plan_download_list(const std::filesystem::path& launcher_folder,
                                                 const InstallManifest& remote) {
  std::vector<PlannedDownload> list;
  for (const auto& [written, entry] : remote.files) {
    auto path = normalise_manifest_path(written);
    if (!path) return failure(std::move(path.error()));
    if (!is_tracked_file(path->text())) continue;
    const auto size = probed_size(local_path(launcher_folder, *path));
    if (size && *size == entry.size) continue;
    list.push_back(PlannedDownload{std::move(*path), entry.hash, entry.size});
  }
  return list;
}

std::vector<NormalisedPath> plan_delete_list(const InstallManifest& stored, const InstallManifest& remote) {
  std::unordered_set<std::string> remote_keys;
  remote_keys.reserve(remote.files.size());
  for (const auto& [written, entry] : remote.files) {
    if (auto path = normalise_manifest_path(written)) remote_keys.insert(unicode_lower(path->text()));
  }
  std::vector<NormalisedPath> list;
  for (const auto& [written, entry] : stored.files) {
    auto path = normalise_manifest_path(written);
    if (!path || !is_tracked_file(path->text())) continue;
    if (remote_keys.contains(unicode_lower(path->text()))) continue;
    list.push_back(std::move(*path));
  }
  return list;
}
