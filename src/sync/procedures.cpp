#include "sync/procedures.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/path_text.hpp"
#include "core/unicode_case.hpp"
#include "crypto/sha256.hpp"
#include "platform/download_files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/no_links.hpp"
#include "platform/system.hpp"
#include "sync/chunk_index.hpp"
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

// The remote manifest at the end of an install, stored with its signature. One signed before the
// stored manifest is not stored: the proof of the newer publication stays.
Outcome<void> store_remote_if_fetched(const ProcedureInputs& in,
                                      const std::filesystem::path& folder) {
  auto fetched = fetch_manifest(in.deployment, remote_manifest_url(in.deployment));
  if (!fetched) return {};
  if (!refuse_older_manifest(in.deployment, load_stored_manifest(folder), *fetched)) return {};
  return store_manifest(folder, *fetched);
}

}  // namespace

DownloadItem download_item(const Deployment& deployment, NormalisedPath path, std::uint64_t size,
                           std::string_view hash, const std::optional<ManifestChunkIndex>& index) {
  DownloadItem item{.path = std::move(path), .size = size};
  if (deployment.manifest_pubkey.empty()) return item;
  // The fetch has already refused a signed manifest whose digests are not SHA-256 digests.
  item.digest = crypto::parse_sha256_hex(hash);
  // An index larger than any index of this file is not fetched: the file comes whole, as it
  // would from a server that publishes no index.
  if (item.digest && index && index->size <= chunks::max_index_size(size)) {
    if (auto index_digest = crypto::parse_sha256_hex(index->hash)) {
      item.chunks = DownloadItem::ChunkIndexRef{*index_digest, index->size};
    }
  }
  return item;
}

Outcome<std::vector<DownloadItem>> install_items(const ProcedureInputs& in,
                                                 const InstallManifest& install) {
  std::vector<std::pair<std::string_view, const ManifestFileEntry*>> listed;
  for (const auto& [written, entry] : install.files) {
    if (!is_news_file(trimmed(written))) listed.emplace_back(written, &entry);
  }
  if (listed.empty()) return failure("Le manifest ne contient aucun fichier");

  const OwnExecutable own = own_executable(in);
  std::vector<DownloadItem> items;
  items.reserve(listed.size());
  for (const auto& [written, entry] : listed) {
    auto path = normalise_manifest_path(written);
    if (!path) return failure(path.error());
    if (auto allowed = refuse_own_executable(own, *path); !allowed) return failure(allowed.error());
    if (!is_news_file(path->text())) {
      items.push_back(
          download_item(in.deployment, std::move(*path), entry->size, entry->hash, entry->chunks));
    }
  }
  return items;
}

std::vector<DownloadItem> update_items(const Deployment& deployment,
                                       std::vector<PlannedDownload> planned) {
  std::vector<DownloadItem> items;
  items.reserve(planned.size());
  for (auto& download : planned) {
    if (!is_news_file(download.path.text())) {
      items.push_back(download_item(deployment, std::move(download.path), download.size,
                                    download.hash, download.chunks));
      items.back().replace = download.replace;
    }
  }
  return items;
}

namespace {

// The install manifest as the server publishes it now, as the files it brings into place.
Outcome<std::vector<DownloadItem>> fetch_install_items(const ProcedureInputs& in) {
  auto install = fetch_manifest(in.deployment, install_manifest_url(in.deployment));
  if (!install) return failure(install.error());
  return install_items(in, install->manifest);
}

// The required and remote manifests, stored as the end of an install stores them.
Outcome<void> store_install_manifests(const ProcedureInputs& in,
                                      const std::filesystem::path& folder) {
  if (auto stored = store_if_fetched(in, folder, required_manifest_url(in.deployment),
                                     required_manifest_name);
      !stored) {
    return stored;
  }
  return store_remote_if_fetched(in, folder);
}

// Whether the local file has the item's size and digest. A file that cannot be read counts as
// damaged: downloading it again replaces it. Only the game's own files (the archives and
// Wow.exe) are judged by their bytes: the other files of the client hold the player's settings
// and add-ons, which the player changes, so they count as intact whenever they exist.
Outcome<bool> is_intact(const std::filesystem::path& local, const DownloadItem& item,
                        const std::function<Outcome<void>(std::uint64_t)>& on_bytes) {
  const auto present = platform::metadata(local);
  if (!is_tracked_file(item.path.text())) return present.has_value();
  if (!present || !present->is_regular || present->size != item.size) return false;
  if (!item.digest) return true;
  auto file = platform::InputFile::open(local);
  if (!file) return false;
  crypto::Sha256 hash;
  bool told_failed = false;
  const auto read =
      hash_stream([&](std::span<char> buffer) { return file->read_some(buffer); }, hash,
                  [&](std::uint64_t bytes) -> Outcome<void> {
                    auto told = on_bytes(bytes);
                    told_failed = !told;
                    return told;
                  });
  if (!read) {
    if (told_failed) return failure(read.error());
    return false;
  }
  return *read == item.size && hash.finish() == *item.digest;
}

ListDownloadOptions list_options(const ProcedureInputs& in,
                                 std::span<const NormalisedPath> other_client_files = {}) {
  return {.clock = in.clock,
          .other_client_files = other_client_files,
          .control = in.control,
          .transfer = in.transfer};
}

}  // namespace

Outcome<std::vector<DownloadItem>> find_damaged_files(const std::filesystem::path& folder,
                                                      std::span<const DownloadItem> items,
                                                      ProgressSink& progress,
                                                      const MonotonicClock& clock) {
  // The checking phase: the file being hashed and its position in the list, the bytes hashed so
  // far of all the bytes the list holds, and the phase named where a download shows its speed.
  std::vector<ProgressReporter::File> files;
  files.reserve(items.size());
  for (const auto& item : items) files.push_back({item.path.text(), item.size});
  ProgressReporter reporter(progress, std::move(files), clock, ProgressReporter::default_pace,
                            ProgressReporter::Measure::check);

  std::vector<DownloadItem> damaged;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const DownloadItem& item = items[index];
    auto intact = is_intact(local_path(folder, item.path), item,
                            [&](std::uint64_t bytes) -> Outcome<void> {
                              return reporter.advance(index, std::min(bytes, item.size));
                            });
    if (!intact) return failure(intact.error());
    if (!*intact) {
      damaged.push_back(item);
      damaged.back().replace = true;
    }
    // Each file checked is paced like the bytes; the last one always shows.
    const auto pace = index + 1 == items.size() ? ProgressReporter::Pace::now
                                                : ProgressReporter::Pace::paced;
    if (auto sent = reporter.complete(index, item.size, pace); !sent) return failure(sent.error());
  }
  return damaged;
}

Outcome<void> install_client(const ProcedureInputs& in) {
  auto place = enter_launcher_folder(in);
  if (!place) return failure(place.error());
  const auto& folder = place->folder;

  auto items = fetch_install_items(in);
  if (!items) return failure(items.error());

  if (auto done = download_list(in.deployment, folder, *items, in.progress, list_options(in)); !done) {
    return failure(done.error());
  }
  return store_install_manifests(in, folder);
}

Outcome<RepairReport> repair_client(const ProcedureInputs& in) {
  if (in.deployment.manifest_pubkey.empty()) return failure(repair_needs_signed_manifests_text);
  auto place = enter_launcher_folder(in);
  if (!place) return failure(place.error());
  const auto& folder = place->folder;

  auto items = fetch_install_items(in);
  if (!items) return failure(items.error());

  auto damaged = find_damaged_files(folder, *items, in.progress, in.clock);
  if (!damaged) return failure(damaged.error());

  RepairReport answer{.checked = items->size(), .repaired = {}};
  if (!damaged->empty()) {
    // The other files of the client are kept out of the temporary files' way.
    std::vector<NormalisedPath> client_files;
    for (const auto& item : *items) {
      if (could_be_a_temporary_name(item.path)) client_files.push_back(item.path);
    }
    if (auto done =
            download_list(in.deployment, folder, *damaged, in.progress, list_options(in, client_files));
        !done) {
      return failure(done.error());
    }
    for (const auto& item : *damaged) answer.repaired.push_back(item.path.text());
  }
  if (auto stored = store_install_manifests(in, folder); !stored) return failure(stored.error());
  return answer;
}

Outcome<void> update_client(const ProcedureInputs& in) {
  auto place = enter_launcher_folder(in);
  if (!place) return failure(place.error());
  const auto& folder = place->folder;

  auto remote = fetch_manifest(in.deployment, remote_manifest_url(in.deployment));
  if (!remote) return failure(remote.error());
  const auto stored = load_stored_manifest(folder);
  if (auto fresh = refuse_older_manifest(in.deployment, stored, *remote); !fresh) return fresh;

  // Refused before anything is deleted or written. Paths that fail normalisation are left to the
  // planning, which reports them.
  const OwnExecutable own = own_executable(in);
  for (const auto& [written, entry] : remote->manifest.files) {
    auto path = normalise_manifest_path(written);
    if (!path) continue;
    if (auto allowed = refuse_own_executable(own, *path); !allowed) return allowed;
  }
  if (stored) {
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

  auto planned = plan_download_list(folder, remote->manifest, stored ? &stored->manifest : nullptr);
  if (!planned) return failure(planned.error());
  const std::vector<DownloadItem> items = update_items(in.deployment, std::move(*planned));
  if (!items.empty()) {
    // The untracked files of the client stay as installed; their names are kept out of the
    // temporary files' way.
    std::vector<NormalisedPath> client_files;
    for (const auto& [written, entry] : remote->manifest.files) {
      auto path = normalise_manifest_path(written);
      if (path && could_be_a_temporary_name(*path)) client_files.push_back(std::move(*path));
    }
    if (auto done =
            download_list(in.deployment, folder, items, in.progress, list_options(in, client_files));
        !done) {
      return failure(done.error());
    }
  }
  return store_manifest(folder, *remote);
}
