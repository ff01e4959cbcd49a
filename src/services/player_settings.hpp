// The player's own settings, kept across runs in settings.json of the per-user folder (beside the
// webview's data, not in the launcher folder: a player with several launcher folders sets them
// once). Today it holds the download cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/outcome.hpp"

inline constexpr const char* player_settings_name = "settings.json";

struct PlayerSettings {
  std::uint64_t bytes_per_second = 0;  // the download cap; 0: no limit
  bool operator==(const PlayerSettings&) const = default;
};

// settings.json in the per-user folder named by `identifier`.
Outcome<std::filesystem::path> player_settings_file(std::string_view identifier);

// What the file holds. A missing, unreadable or malformed file, or a member that is not what it
// should be, gives the default for that member: a broken file never stops the launcher.
PlayerSettings read_player_settings(const std::filesystem::path& file);

// Writes the settings durably (write aside, flush, rename), keeping the members of the file that
// this launcher does not know. Fails with "Enregistrement des réglages échoué ({path}): {error}".
Outcome<void> save_player_settings(const std::filesystem::path& file,
                                   const PlayerSettings& settings);
