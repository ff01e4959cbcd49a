#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

TEST(FolderLock, OneHolderAtATimeAndReleasedWithTheLock) {
  TempFolder folder;
  auto first = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(first && first->has_value());
  auto second = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  {
    TempFolder other;
    auto elsewhere = platform::try_lock_folder(other.path());
    EXPECT_TRUE(elsewhere && elsewhere->has_value());
  }
  first->reset();
  auto third = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  EXPECT_FALSE(platform::try_lock_folder(folder.path() / "absent"));
}
