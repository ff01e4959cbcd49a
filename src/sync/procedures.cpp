#include "sync/procedures.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/path_text.hpp"
#include "core/unicode_case.hpp"
#include "platform/sha256.hpp"
#include "platform/platform.hpp"
#include "sync/list_download.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest_paths.hpp"
#include "sync/planning.hpp"

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The file name of the running launcher, compared as the file system compares names.
struct OwnExecutable {
  std::string name;  // empty when unknown: nothing can be compared
  bool names(std::string_view normalised) const {
    if (name.empty() || normalised.find('/') != std::string_view::npos) return false;
#if defined(_WIN32)
    return unicode_lower(normalised) == unicode_lower(name);
#else
    return normalised == name;
#endif
  }
};

OwnExecutable own_executable(const ProcedureInputs& in) {
  const auto path = in.executable();
  return {path ? path_text(path->filename()) : std::string()};
}

Outcome<void> refuse_own_executable(const OwnExecutable& own, const NormalisedPath& path) {
  if (own.names(path.text())) return failure(std::string(invalid_manifest_path_text) + path.text());
  return {};
}

// A manifest's `hash` as the digest the file must have, when manifests are signed (the fetch
// has already refused a manifest whose hashes are not SHA-256 digests).
std::optional<crypto::Sha256Digest> expected_digest(const ProcedureInputs& in,
                                                    std::string_view hash) {
  if (in.deployment.manifest_pubkey.empty()) return std::nullopt;
  return crypto::parse_sha256_hex(hash);
}

// The launcher folder, held for this procedure alone. A second install or update in the same
// folder (a double click, a second launcher copy) would write the same files at once.
struct Workplace {
  std::filesystem::path folder;
  platform::FolderLock lock;
};

Outcome<Workplace> enter_launcher_folder(const ProcedureInputs& in) {
  auto folder = in.launcher_folder();
  if (!folder) return failure(folder.error());
  auto lock = platform::try_lock_folder(*folder);
  if (!lock) return failure("Dossier du launcher inaccessible: " + lock.error());
  if (!lock->has_value()) return failure(procedure_busy_text);
  if (auto ready = preflight_check(*folder, in.processes); !ready) return failure(ready.error());
  return Workplace{std::move(*folder), std::move(**lock)};
}

// A manifest that cannot be fetched at the end of an install is simply not stored.
Outcome<void> store_if_fetched(const ProcedureInputs& in, const std::filesystem::path& folder,
                               const std::string& url, std::string_view name) {
  auto fetched = fetch_manifest(in.deployment, url);
  if (!fetched) return {};
  return write_stored_copy(folder, name, fetched->text);
}

}  // namespace

Outcome<void> install_client(const ProcedureInputs& in) {
  auto place = enter_launcher_folder(in);
  if (!place) return failure(place.error());
  const auto& folder = place->folder;

  auto install = fetch_manifest(in.deployment, install_manifest_url(in.deployment));
  if (!install) return failure(install.error());

  std::vector<std::pair<std::string_view, const ManifestFileEntry*>> listed;
  for (const auto& [written, entry] : install->manifest.files) {
    if (!is_news_file(trimmed(written))) listed.emplace_back(written, &entry);
  }
  if (listed.empty()) return failure("Le manifest ne contient aucun fichier");

  // Every path is checked before the first byte is written.
  const OwnExecutable own = own_executable(in);
  std::vector<DownloadItem> items;
  items.reserve(listed.size());
  for (const auto& [written, entry] : listed) {
    auto path = normalise_manifest_path(written);
    if (!path) return failure(path.error());
    if (auto allowed = refuse_own_executable(own, *path); !allowed) return allowed;
    if (!is_news_file(path->text())) {
      items.push_back({std::move(*path), entry->size, expected_digest(in, entry->hash)});
    }
  }

  if (auto done = download_list(in.deployment, folder, items, in.progress, in.clock); !done) {
    return failure(done.error());
  }
  if (auto stored = store_if_fetched(in, folder, required_manifest_url(in.deployment),
                                     required_manifest_name);
      !stored) {
    return stored;
  }
  return store_if_fetched(in, folder, remote_manifest_url(in.deployment), stored_manifest_name);
}

Outcome<void> update_client(const ProcedureInputs& in) {
  auto place = enter_launcher_folder(in);
  if (!place) return failure(place.error());
  const auto& folder = place->folder;

  auto remote = fetch_manifest(in.deployment, remote_manifest_url(in.deployment));
  if (!remote) return failure(remote.error());

  // Refused before anything is deleted or written. Paths that fail normalisation are left to the
  // planning, which reports them.
  const OwnExecutable own = own_executable(in);
  for (const auto& [written, entry] : remote->manifest.files) {
    auto path = normalise_manifest_path(written);
    if (!path) continue;
    if (auto allowed = refuse_own_executable(own, *path); !allowed) return allowed;
  }
  if (const auto stored = load_stored_manifest(folder)) {
    const auto deletions = plan_delete_list(stored->manifest, remote->manifest);
    for (const NormalisedPath& path : deletions) {
      if (auto allowed = refuse_own_executable(own, path); !allowed) return allowed;
    }
    for (const NormalisedPath& path : deletions) {
      const auto local = local_path(folder, path);
      if (!platform::metadata(local)) continue;  // already gone
      if (auto removed = platform::remove_below(folder, local); !removed) {
        return failure("Suppression de " + path.text() + " échouée: " + removed.error());
      }
    }
  }

  auto planned = plan_download_list(folder, remote->manifest);
  if (!planned) return failure(planned.error());
  std::vector<DownloadItem> items;
  for (auto& download : *planned) {
    if (!is_news_file(download.path.text())) {
      items.push_back(
          {std::move(download.path), download.size, expected_digest(in, download.hash)});
    }
  }
  if (!items.empty()) {
    // The untracked files of the client stay as installed; their names are kept out of the
    // temporary files' way.
    std::vector<NormalisedPath> client_files;
    for (const auto& [written, entry] : remote->manifest.files) {
      auto path = normalise_manifest_path(written);
      if (path && could_be_a_temporary_name(*path)) client_files.push_back(std::move(*path));
    }
    if (auto done =
            download_list(in.deployment, folder, items, in.progress, in.clock, client_files);
        !done) {
      return failure(done.error());
    }
  }
  return write_stored_copy(folder, stored_manifest_name, remote->text);
}
