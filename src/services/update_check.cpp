/*
 * Decides whether the client in the launcher folder differs from the remote manifest, and reports
 * the differences. The three commands look the folder up first, so a failed lookup costs no
 * request, then pass the fetched manifest to the matching comparison. update_due and
 * update_details both load the stored manifest, let refuse_older_manifest rule out an older
 * publication, then plan downloads and deletions with the same calls. manifest_debug examines
 * files directly, without the stored manifest.
 */
#include "services/update_check.hpp"

#include "core/path_text.hpp"
#include "platform/system.hpp"
#include "sync/manifest_paths.hpp"
#include "sync/planning.hpp"

namespace {

constexpr const char* local_missing_text = "Fichier local absent";
constexpr std::size_t examined_entries = 10;

// Without a stored manifest there is no earlier list to compare with, so nothing counts as a
// deletion.
std::vector<NormalisedPath> deletions_from_stored(const std::optional<ManifestWithText>& stored,
                                                  const InstallManifest& remote) {
  if (!stored) return {};
  return plan_delete_list(stored->manifest, remote);
}

}  // namespace

Outcome<bool> update_due(const Deployment& deployment,
                         const std::filesystem::path& launcher_folder,
                         const ManifestWithText& remote) {
  const auto stored = load_stored_manifest(launcher_folder);
  // An older publication than the installed one is no update: the update would refuse it.
  if (!refuse_older_manifest(deployment, stored, remote)) return false;
  auto downloads =
      plan_download_list(launcher_folder, remote.manifest, stored ? &stored->manifest : nullptr);
  if (!downloads) return failure(std::move(downloads.error()));
  // Files to remove make an update due even when nothing is to be downloaded; deletions are
  // planned here only when the download list is empty.
  return !downloads->empty() || !deletions_from_stored(stored, remote.manifest).empty();
}

Outcome<UpdateDetails> update_details(const Deployment& deployment,
                                      const std::filesystem::path& launcher_folder,
                                      const Outcome<ManifestWithText>& remote) {
  UpdateDetails details;
  details.exe_dir = path_text(launcher_folder);
  // An unreachable server answers two empty lists; its failure text is dropped.
  if (!remote) return details;
  const auto stored = load_stored_manifest(launcher_folder);
  if (!refuse_older_manifest(deployment, stored, *remote)) return details;
  auto downloads =
      plan_download_list(launcher_folder, remote->manifest, stored ? &stored->manifest : nullptr);
  if (!downloads) return failure(std::move(downloads.error()));
  for (const auto& item : *downloads) details.to_download.push_back(item.path.text());
  for (const auto& path : deletions_from_stored(stored, remote->manifest))
    details.to_delete.push_back(path.text());
  return details;
}

ManifestDebugReport manifest_debug(const std::filesystem::path& launcher_folder,
                                   const Outcome<ManifestWithText>& remote) {
  ManifestDebugReport report;
  const auto required_copy = launcher_folder / required_manifest_name;
  report.local_path_tried = path_text(required_copy);
  // Only the presence of the copy is tested; its contents are not read.
  report.local_ok = platform::metadata(required_copy).has_value();
  if (!report.local_ok) report.local_error = local_missing_text;
  report.remote_ok = remote.has_value();
  // The local half is already filled in, so it is reported even when the fetch failed.
  if (!remote) {
    report.remote_error = remote.error();
    return report;
  }
  // The limit counts entries examined, skipped ones included.
  std::size_t examined = 0;
  for (const auto& [written, entry] : remote->manifest.files) {
    // The comparison uses the count before the increment: entries 1 to 10 compare 0 to 9 and pass,
    // the 11th compares 10 and stops. If three of the ten are skipped below, the report holds
    // seven checks.
    if (examined++ == examined_entries) break;
    const auto path = normalise_manifest_path(written);
    if (!path || !is_tracked_file(path->text())) continue;
    const auto local = local_path(launcher_folder, *path);
    // A file whose size cannot be had is still reported, with found false and actual_size empty.
    const auto size = metadata_size(local);
    report.first_checks.push_back(
        FirstCheck{size, entry.size, size.has_value(), path->text(), {path_text(local)}});
  }
  return report;
}

Outcome<bool> check_updates(const LauncherFolderLookup& lookup, const Deployment& deployment) {
  auto folder = lookup();
  if (!folder) return failure(std::move(folder.error()));
  auto remote = fetch_manifest(deployment, remote_manifest_url(deployment));
  if (!remote) return failure(std::move(remote.error()));
  return update_due(deployment, *folder, *remote);
}

Outcome<UpdateDetails> get_update_details(const LauncherFolderLookup& lookup,
                                          const Deployment& deployment) {
  auto folder = lookup();
  if (!folder) return failure(std::move(folder.error()));
  // A failed fetch is passed on as it is and ends in empty lists, where check_updates would fail.
  return update_details(deployment, *folder,
                        fetch_manifest(deployment, remote_manifest_url(deployment)));
}

Outcome<ManifestDebugReport> get_manifest_debug(const LauncherFolderLookup& lookup,
                                                const Deployment& deployment) {
  auto folder = lookup();
  if (!folder) return failure(std::move(folder.error()));
  return manifest_debug(*folder, fetch_manifest(deployment, remote_manifest_url(deployment)));
}
