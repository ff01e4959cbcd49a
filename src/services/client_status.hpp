// Whether a game client is present in the launcher folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/outcome.hpp"
#include "sync/launcher_folder.hpp"

struct ClientStatus {
  bool installed = false;
  bool first_install = true;
  std::string install_dir;
};

// Scans the client markers in the given folder; one existing entry of any kind is enough.
ClientStatus client_status_in(const std::filesystem::path& launcher_folder);

Outcome<ClientStatus> check_client(const LauncherFolderLookup& lookup);
