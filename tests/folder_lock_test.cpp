#include "platform/folder_lock.hpp"

#include <gtest/gtest.h>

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

// The lock follows its owner through moves; assigning over a held lock releases it at once.
TEST(FolderLock, MovesKeepTheLockAndAssignmentReleasesTheOldOne) {
  TempFolder folder, other;
  auto taken = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(taken && taken->has_value());
  platform::FolderLock held = std::move(**taken);
  taken->reset();  // the moved-from lock holds nothing, and releasing it releases nothing
  auto while_moved = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(while_moved);
  EXPECT_FALSE(while_moved->has_value());

  auto elsewhere = platform::try_lock_folder(other.path());
  ASSERT_TRUE(elsewhere && elsewhere->has_value());
  held = std::move(**elsewhere);
  auto after = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  auto still_held = platform::try_lock_folder(other.path());
  ASSERT_TRUE(still_held);
  EXPECT_FALSE(still_held->has_value());
}

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Whoever can only read the folder cannot take the lock away from the player: the lock lives in
// a file that only the player may open.
TEST(FolderLock, AReaderOfTheFolderCannotHoldItAndTheLockFileIsThePlayersAlone) {
  TempFolder folder;
  const int reader = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
  auto lock = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->has_value());
  ::close(reader);

  struct stat st {};
  ASSERT_EQ(::lstat((folder.path() / platform::folder_lock_name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif
