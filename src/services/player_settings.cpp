/*
 * Keeps the player's download cap in a JSON file that may hold other members too. Reading and
 * saving both start from stored_object, which turns a missing or malformed file into an empty
 * object. The read then falls back to the defaults, while the save sets its one member and
 * replaces the file.
 */
#include "services/player_settings.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "core/path_text.hpp"
#include "platform/sync_files.hpp"
#include "platform/user_files.hpp"

namespace {

constexpr const char* kBytesPerSecond = "bytesPerSecond";

// The file's JSON object; an empty object when there is no file or it holds no object.
nlohmann::json stored_object(const std::filesystem::path& file) {
  auto text = platform::read_whole_file(file);
  if (!text) return nlohmann::json::object();
  // With exceptions off, a syntax error gives a discarded value, which is_object() refuses.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : nlohmann::json::object();
}

}  // namespace

Outcome<std::filesystem::path> player_settings_file(std::string_view identifier) {
  auto folder = platform::user_data_folder(identifier);
  if (!folder) return failure(folder.error());
  return *folder / player_settings_name;
}

PlayerSettings read_player_settings(const std::filesystem::path& file) {
  const nlohmann::json object = stored_object(file);
  PlayerSettings settings;
  // Only a non-negative integer counts: 1048576 is taken, while -1, 1.5 and "1048576" leave the
  // cap at 0, no limit.
  if (const auto found = object.find(kBytesPerSecond);
      found != object.end() && found->is_number_unsigned()) {
    settings.bytes_per_second = found->get<std::uint64_t>();
  }
  return settings;
}

Outcome<void> save_player_settings(const std::filesystem::path& file,
                                   const PlayerSettings& settings) {
  nlohmann::json object = stored_object(file);
  object[kBytesPerSecond] = settings.bytes_per_second;
  if (auto saved = platform::replace_file_durably(file, object.dump(2) + "\n"); !saved) {
    return failure("Enregistrement des réglages échoué (" + path_text(file) +
                   "): " + saved.error());
  }
  return {};
}
