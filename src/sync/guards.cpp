/*
 * Turns a running game or a launcher folder under Program Files into a refusal carrying the text
 * for the player. The process list is judged first, and the folder is looked at only once that
 * passes. An empty outcome lets the procedure go on.
 */
#include "sync/guards.hpp"

#include "core/path_text.hpp"
#include "core/unicode_case.hpp"

namespace {

constexpr std::string_view process_list_failed_text = "Impossible de vérifier les processus: ";
constexpr std::string_view game_running_text = "Veuillez fermer World of Warcraft";
constexpr std::string_view program_files_text =
    "Veuillez déplacer le launcher hors de C:\\Program Files (ex. C:\\Games ou votre dossier "
    "utilisateur). L\u2019installation et les mises à jour y sont bloquées.";

bool names_the_game(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (!lower.ends_with("wow.exe")) return false;
  if (lower.size() == 7) return true;
  // The name must fill the whole last path component: in "notwow.exe" the character at index 2 is
  // 't', so it is not the game, while "C:\Games\Wow.exe" has a backslash at index 8.
  const char before = lower[lower.size() - 8];
  return before == '/' || before == '\\';
}

}  // namespace

Outcome<void> game_running_guard(const ProcessListSource& processes) {
  const auto names = processes();
  // An unobtainable list refuses too, since it cannot show that the game is closed.
  if (!names) return failure(std::string(process_list_failed_text) + names.error());
  for (const std::string& name : *names)
    if (names_the_game(name)) return failure(std::string(game_running_text));
  return {};
}

bool is_under_program_files(std::string_view folder_text) {
  // The folder itself counts too: a trailing separator is added before comparing.
  std::string lower = ascii_lower(folder_text);
  if (!lower.ends_with('\\')) lower.push_back('\\');
  // The separator closing each prefix keeps out siblings such as "C:\Program Files Old".
  return lower.starts_with("c:\\program files\\") || lower.starts_with("c:\\program files (x86)\\");
}

Outcome<void> program_files_guard(const std::filesystem::path& launcher_folder) {
  if (is_under_program_files(path_text(launcher_folder)))
    return failure(std::string(program_files_text));
  return {};
}

Outcome<void> preflight_check(const std::filesystem::path& launcher_folder,
                              const ProcessListSource& processes) {
  if (auto game = game_running_guard(processes); !game) return game;
  return program_files_guard(launcher_folder);
}
