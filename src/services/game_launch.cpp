/*
 * Resolves the launcher folder, checks that the game is there and starts it detached, with each
 * failing step ending the launch.
 */
#include "services/game_launch.hpp"

#include "core/path_text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

Outcome<void> launch_game(const LauncherFolderLookup& launcher_folder) {
  const auto folder = launcher_folder();
  if (!folder) return failure(folder.error());
  const auto game = *folder / "Wow.exe";
  // Checked first so that a missing game gets its own message.
  if (!platform::metadata(game)) {
    return failure("Impossible de lancer le jeu: fichier introuvable (" + path_text(game) + ")");
  }
  if (auto started = platform::start_detached(game, *folder); !started) {
    return failure("Erreur lancement Wow.exe: " + started.error());
  }
  return {};
}
