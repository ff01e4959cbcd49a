// The launcher folder: the folder that holds the running executable, found anew by every
// command that touches the client.
#pragma once

#include <filesystem>
#include <functional>

#include "core/outcome.hpp"

// Fails with "current_exe: {error}" or "Impossible de déterminer le dossier du launcher".
Outcome<std::filesystem::path> find_launcher_folder();

// The same rule applied to an executable path already obtained (or its failure).
Outcome<std::filesystem::path> launcher_folder_of(const Outcome<std::filesystem::path>& executable);

// How commands look the folder up; tests point it at a temporary folder.
using LauncherFolderLookup = std::function<Outcome<std::filesystem::path>()>;
