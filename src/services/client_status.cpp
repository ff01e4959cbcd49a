/*
 * Decides whether a game client is present by probing the launcher folder for a fixed set of files
 * and folders, stopping at the first one found.
 */
#include "services/client_status.hpp"

#include <array>

#include "core/path_text.hpp"
#include "platform/system.hpp"

namespace {

// Joined as written: the forward slash inside an entry is left to the system.
constexpr std::array<const char*, 6> client_markers = {"Wow.exe",        "Data", "Data/common.MPQ",
                                                       "Data/patch.MPQ", "WTF",  "Interface"};

}  // namespace

ClientStatus client_status_in(const std::filesystem::path& launcher_folder) {
  ClientStatus status;
  for (const char* marker : client_markers) {
    // Only existence counts: a file and a folder are equally good, and a marker that cannot be
    // opened is treated as absent.
    if (platform::metadata(launcher_folder / marker)) {
      status.installed = true;
      break;
    }
  }
  status.first_install = !status.installed;
  status.install_dir = path_text(launcher_folder);
  return status;
}

Outcome<ClientStatus> check_client(const LauncherFolderLookup& lookup) {
  auto folder = lookup();
  // A failed lookup is passed on as an error and not reported as "not installed".
  if (!folder) return failure(folder.error());
  return client_status_in(*folder);
}
