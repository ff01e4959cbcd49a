/*
 * Compares the bytes still needed with what the folder's volume has free, and on a shortage builds
 * the French refusal, rounding the need up and the free space down.
 */
#include "sync/disk_space.hpp"

#include "core/path_text.hpp"
#include "platform/free_space.hpp"

std::string size_for_player(std::uint64_t bytes, Rounding rounding) {
  // Decimal units, as disks are sold and as the system's own dialogs in French show them.
  const bool giga = bytes >= 1'000'000'000ull;
  // The unit is settled before rounding, so 999'999'999 bytes rounded up read "1000,0 Mo", not
  // "1,0 Go".
  const std::uint64_t tenth = giga ? 100'000'000ull : 100'000ull;
  std::uint64_t tenths = bytes / tenth;
  if (rounding == Rounding::up && bytes % tenth != 0) ++tenths;
  return std::to_string(tenths / 10) + ',' + std::to_string(tenths % 10) + (giga ? " Go" : " Mo");
}

std::string disk_space_short_text(std::uint64_t needed, std::uint64_t free) {
  return "Espace disque insuffisant : " + size_for_player(needed, Rounding::up) + " nécessaires, " +
         size_for_player(free, Rounding::down) + " disponibles";
}

Outcome<void> check_disk_space(const std::filesystem::path& folder, std::uint64_t needed) {
  // With nothing left to fetch, a volume that cannot be queried does not cause a refusal.
  if (needed == 0) return {};
  const auto free = platform::free_space(folder);
  if (!free)
    return failure("Espace disque inconnu pour " + path_text(folder) + ": " + free.error());
  if (*free < needed) return failure(disk_space_short_text(needed, *free));
  return {};
}
