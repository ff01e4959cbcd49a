// The check made before a download's first byte: is there room for what is still to fetch?
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/outcome.hpp"

// A size as the player reads it: "1,5 Go" from a thousand million bytes up, else "820,3 Mo",
// one decimal after a comma. Rounded up or down as asked, so that a shortage never shows as two
// equal sizes.
enum class Rounding { down, up };
std::string size_for_player(std::uint64_t bytes, Rounding rounding);

// "Espace disque insuffisant : {needed} nécessaires, {free} disponibles".
std::string disk_space_short_text(std::uint64_t needed, std::uint64_t free);

// Fails with disk_space_short_text when the volume of `folder` has less than `needed` bytes
// free, or with "Espace disque inconnu pour {folder}: {error}" when the system cannot tell.
// `needed` is what remains to fetch, less what temporary files already hold.
Outcome<void> check_disk_space(const std::filesystem::path& folder, std::uint64_t needed);
