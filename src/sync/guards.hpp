// Pre-flight guards of the install and update procedures: nothing is fetched or written while the
// game runs or while the launcher sits under C:\Program Files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "platform/process.hpp"

// The names under which running processes show up; tests give a fixed table.
using ProcessListSource = std::function<Outcome<std::vector<std::string>>()>;

// Refuses with "Veuillez fermer World of Warcraft" when a listed name is Wow.exe or a path ending
// in it (ASCII case ignored), or with "Impossible de vérifier les processus: {error}" when the
// list cannot be taken.
Outcome<void> game_running_guard(const ProcessListSource& processes);

// Whether a folder's text lies at or below C:\Program Files or C:\Program Files (x86).
bool is_under_program_files(std::string_view folder_text);

// Refuses a launcher folder under Program Files with the text that tells the player to move it.
// A POSIX folder text never starts with a drive, so this passes on Linux.
Outcome<void> program_files_guard(const std::filesystem::path& launcher_folder);

// The game-running guard, then the Program Files guard; the first refusal is the outcome.
Outcome<void> preflight_check(const std::filesystem::path& launcher_folder,
                              const ProcessListSource& processes = platform::running_process_names);
