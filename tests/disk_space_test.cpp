/*
 * Checks the decimal sizes shown to the player, then compares needed amounts with the real free
 * space of a temporary folder's volume.
 */
#include "sync/disk_space.hpp"

#include <gtest/gtest.h>

#include "platform/free_space.hpp"
#include "support/temp_folder.hpp"

namespace {

TEST(DiskSpace, SizesReadInGoOrMoWithADecimalComma) {
  struct Case {
    std::uint64_t bytes;
    Rounding rounding;
    std::string expected;
  };
  // The unit follows the exact byte count, before rounding: 999'999'999 rounded down stays 999,9
  // Mo.
  const std::vector<Case> cases = {
      {15'300'000'000ull, Rounding::up, "15,3 Go"},
      {15'300'000'001ull, Rounding::up, "15,4 Go"},
      {15'399'999'999ull, Rounding::down, "15,3 Go"},
      {1'000'000'000ull, Rounding::down, "1,0 Go"},
      {999'999'999ull, Rounding::down, "999,9 Mo"},
      {820'250'000ull, Rounding::up, "820,3 Mo"},
      {1ull, Rounding::up, "0,1 Mo"},
      {0ull, Rounding::down, "0,0 Mo"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_for_player(c.bytes, c.rounding), c.expected);
  // The need rounds up (2,05 to 2,1) and the free space down (1,99 to 1,9), so the text does not
  // understate the shortage.
  EXPECT_EQ(disk_space_short_text(2'050'000'000ull, 1'990'000'000ull),
            "Espace disque insuffisant : 2,1 Go nécessaires, 1,9 Go disponibles");
}

TEST(DiskSpace, ComparesWithTheFreeSpaceOfTheFoldersVolume) {
  TempFolder folder("vl-space");
  const auto free = platform::free_space(folder.path());
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(check_disk_space(folder.path(), 0));
  EXPECT_TRUE(check_disk_space(folder.path(), 1));
  // The margin of 2^40 bytes keeps the request too large even if other programs free some space
  // meanwhile.
  const auto short_of = check_disk_space(folder.path(), *free + (1ull << 40));
  ASSERT_FALSE(short_of);
  EXPECT_TRUE(short_of.error().starts_with("Espace disque insuffisant : ")) << short_of.error();
  EXPECT_FALSE(platform::free_space(folder.path() / "missing" / "deeper"));
}

}  // namespace
