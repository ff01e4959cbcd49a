// The game: Wow.exe started from the launcher folder and left to run on its own.
#pragma once

#include "core/outcome.hpp"
#include "sync/launcher_folder.hpp"

// Starts a new game process (another one each call, even while one runs) with the launcher
// folder as its working directory, and returns as soon as it exists. Fails with the lookup's own
// text, "Impossible de lancer le jeu: fichier introuvable ({path})" or
// "Erreur lancement Wow.exe: {error}".
Outcome<void> launch_game(const LauncherFolderLookup& launcher_folder);
