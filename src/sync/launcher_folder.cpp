#include "sync/launcher_folder.hpp"

#include "platform/system.hpp"

Outcome<std::filesystem::path> launcher_folder_of(
    const Outcome<std::filesystem::path>& executable) {
  if (!executable) return failure("current_exe: " + executable.error());
  // A path without a parent (a bare name, a root) leaves nothing to install into.
  if (!executable->has_relative_path() || executable->parent_path().empty()) {
    return failure("Impossible de déterminer le dossier du launcher");
  }
  return executable->parent_path();
}

Outcome<std::filesystem::path> find_launcher_folder() {
  return launcher_folder_of(platform::current_executable());
}
