#include "services/update_check.hpp"

#include "core/path_text.hpp"
#include "platform/platform.hpp"
#include "sync/manifest_paths.hpp"
#include "sync/planning.hpp"

namespace {

constexpr const char* local_missing_text = "Fichier local absent";
constexpr std::size_t examined_entries = 10;

std::vector<NormalisedPath> deletions_from_stored(const std::optional<ManifestWithText>& stored,
                                                  const InstallManifest& remote) {
  if (!stored) return {};
  return plan_delete_list(stored->manifest, remote);
}

JsonRecord string_array(const std::vector<std::string>& texts) {
  JsonRecord out = JsonRecord::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

JsonRecord to_json(const UpdateDetails& details) {
  JsonRecord out = JsonRecord::object();
  out["exe_dir"] = details.exe_dir;
  out["to_download"] = string_array(details.to_download);
  out["to_delete"] = string_array(details.to_delete);
  return out;
}

JsonRecord to_json(const FirstCheck& check) {
  // Members in ascending order of their names.
  JsonRecord out = JsonRecord::object();
  out["actual_size"] = check.actual_size ? JsonRecord(*check.actual_size) : JsonRecord(nullptr);
  out["expected_size"] = check.expected_size;
  out["found"] = check.found;
  out["path"] = check.path;
  out["tried"] = string_array(check.tried);
  return out;
}

JsonRecord to_json(const ManifestDebugReport& report) {
  const auto optional_text = [](const std::optional<std::string>& t) {
    return t ? JsonRecord(*t) : JsonRecord(nullptr);
  };
  JsonRecord out = JsonRecord::object();
  out["remote_ok"] = report.remote_ok;
  out["remote_error"] = optional_text(report.remote_error);
  out["local_ok"] = report.local_ok;
  out["local_error"] = optional_text(report.local_error);
  out["local_path_tried"] = report.local_path_tried;
  JsonRecord checks = JsonRecord::array();
  for (const auto& c : report.first_checks) checks.push_back(to_json(c));
  out["first_checks"] = std::move(checks);
  return out;
}

Outcome<bool> update_due(const Deployment& deployment,
                         const std::filesystem::path& launcher_folder,
                         const ManifestWithText& remote) {
  const auto stored = load_stored_manifest(launcher_folder);
  // An older publication than the installed one is no update: the update would refuse it.
  if (!refuse_older_manifest(deployment, stored, remote)) return false;
  auto downloads =
      plan_download_list(launcher_folder, remote.manifest, stored ? &stored->manifest : nullptr);
  if (!downloads) return failure(std::move(downloads.error()));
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
  report.local_ok = platform::metadata(required_copy).has_value();
  if (!report.local_ok) report.local_error = local_missing_text;
  report.remote_ok = remote.has_value();
  if (!remote) {
    report.remote_error = remote.error();
    return report;
  }
  // The limit counts entries examined, skipped ones included.
  std::size_t examined = 0;
  for (const auto& [written, entry] : remote->manifest.files) {
    if (examined++ == examined_entries) break;
    const auto path = normalise_manifest_path(written);
    if (!path || !is_tracked_file(path->text())) continue;
    const auto local = local_path(launcher_folder, *path);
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
  return update_details(deployment, *folder,
                        fetch_manifest(deployment, remote_manifest_url(deployment)));
}

Outcome<ManifestDebugReport> get_manifest_debug(const LauncherFolderLookup& lookup,
                                                const Deployment& deployment) {
  auto folder = lookup();
  if (!folder) return failure(std::move(folder.error()));
  return manifest_debug(*folder, fetch_manifest(deployment, remote_manifest_url(deployment)));
}
