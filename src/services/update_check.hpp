// The update check and the two diagnostics of the page: how the client in the launcher folder
// compares with the remote manifest. None of them writes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/deployment.hpp"
#include "core/outcome.hpp"
#include "sync/launcher_folder.hpp"
#include "sync/manifest.hpp"

struct UpdateDetails {
  std::string exe_dir;
  std::vector<std::string> to_download;
  std::vector<std::string> to_delete;
};

struct FirstCheck {
  std::optional<std::uint64_t> actual_size;
  std::uint64_t expected_size = 0;
  bool found = false;
  std::string path;
  std::vector<std::string> tried;
};

struct ManifestDebugReport {
  bool remote_ok = false;
  std::optional<std::string> remote_error;
  bool local_ok = false;
  std::optional<std::string> local_error;
  std::string local_path_tried;
  std::vector<FirstCheck> first_checks;
};

// The commands: look the folder up, fetch /repo/client/new-manifest.json, then compare.
Outcome<bool> check_updates(const LauncherFolderLookup& lookup, const Deployment& deployment);
Outcome<UpdateDetails> get_update_details(const LauncherFolderLookup& lookup,
                                          const Deployment& deployment);
Outcome<ManifestDebugReport> get_manifest_debug(const LauncherFolderLookup& lookup,
                                                const Deployment& deployment);

// The comparisons once the remote manifest has been fetched (or its fetch has failed). A remote
// manifest signed before the stored one is no update: nothing is due, both lists are empty.
Outcome<bool> update_due(const Deployment& deployment, const std::filesystem::path& launcher_folder,
                         const ManifestWithText& remote);
Outcome<UpdateDetails> update_details(const Deployment& deployment,
                                      const std::filesystem::path& launcher_folder,
                                      const Outcome<ManifestWithText>& remote);
ManifestDebugReport manifest_debug(const std::filesystem::path& launcher_folder,
                                   const Outcome<ManifestWithText>& remote);
