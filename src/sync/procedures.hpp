// The install and update procedures behind install_client and update_client: each runs from
// start to end on its worker thread and either succeeds or gives one French failure text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "sync/download_control.hpp"
#include "sync/guards.hpp"
#include "sync/launcher_folder.hpp"
#include "sync/list_download.hpp"
#include "sync/manifest.hpp"
#include "sync/planning.hpp"
#include "core/progress.hpp"

// What a procedure needs besides the server; tests replace the process list and the clock.
struct ProcedureInputs {
  const Deployment& deployment;
  const LauncherFolderLookup& launcher_folder;
  ProgressSink& progress;
  ProcessListSource processes = platform::running_process_names;
  MonotonicClock clock = monotonic_now;
  // The running launcher: no manifest may name it, or an install would replace it with bytes
  // that no launcher release key signed.
  std::function<Outcome<std::filesystem::path>()> executable = platform::current_executable;
  // The player's cap and pause; none: no cap, no pause.
  DownloadControl* control = nullptr;
  net::TransferSettings transfer{};
};

// The download item of one manifest entry. With a manifest key, the file must have the entry's
// digest, and the entry's chunk index comes along (copied chunks are trusted only through that
// signed digest) unless it is larger than an index of the file can be; without a key, neither.
DownloadItem download_item(const Deployment& deployment, NormalisedPath path, std::uint64_t size,
                           std::string_view hash, const std::optional<ManifestChunkIndex>& index);

// The files an install brings into place: every entry of the install manifest but the root
// news.md, in order. Every path is checked before the first byte is written.
Outcome<std::vector<DownloadItem>> install_items(const ProcedureInputs& inputs,
                                                 const InstallManifest& install);

// The planned downloads of an update as the items it fetches, the root news.md left out; a
// file fixed at the same size is replaced.
std::vector<DownloadItem> update_items(const Deployment& deployment,
                                       std::vector<PlannedDownload> planned);

inline constexpr const char* procedure_busy_text =
    "Une installation ou une mise à jour est déjà en cours dans ce dossier";

// Puts every file of the install manifest (but the root news.md) into the launcher folder, then
// stores the required and remote manifests when the server gives them.
Outcome<void> install_client(const ProcedureInputs& inputs);

// Deletes the tracked files the server dropped, downloads the tracked files that are missing or
// of another size, then stores the remote manifest it planned from.
Outcome<void> update_client(const ProcedureInputs& inputs);

// What a repair found: how many files of the install manifest it checked, and the paths of
// those it downloaded again, in manifest order.
struct RepairReport {
  std::uint64_t checked = 0;
  std::vector<std::string> repaired;
  bool operator==(const RepairReport&) const = default;
};

inline constexpr const char* repair_needs_signed_manifests_text =
    "La réparation du client a besoin de manifests signés par le serveur: ce launcher n'a pas "
    "de clé pour les vérifier, il ne peut donc pas savoir quels fichiers sont abîmés";

// The items whose local file is missing, and the tracked items (archives, Wow.exe) whose file
// is of another size or (when the item has a digest) of other bytes, in order, each marked to be
// replaced: the player's settings and add-ons are never overwritten. Reports its progress as a
// checking phase: the file being hashed of the list, the bytes hashed of all, "Vérification des
// fichiers" in place of the speed and no time left.
Outcome<std::vector<DownloadItem>> find_damaged_files(const std::filesystem::path& folder,
                                                      std::span<const DownloadItem> items,
                                                      ProgressSink& progress,
                                                      const MonotonicClock& clock = monotonic_now);

// Checks every file of the install manifest (present; tracked ones also of their size and
// signed SHA-256 digest), downloads again those that are not, then stores the manifests as an
// install does.
// Needs signed manifests: without their digests a damaged file of the right size goes unseen.
Outcome<RepairReport> repair_client(const ProcedureInputs& inputs);
