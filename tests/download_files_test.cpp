// The download files own their system handle: a move hands it on, and it is closed once.
#include "platform/download_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/temp_folder.hpp"

TEST(DownloadFiles, AMovedFileWritesOnAndTheOneLeftBehindRefuses) {
  TempFolder folder;
  auto created = platform::OutputFile::create(folder.path() / "a.part");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(created->write_all("abc"));
  platform::OutputFile moved = std::move(*created);
  ASSERT_TRUE(moved.write_all("def"));
  EXPECT_FALSE(created->write_all("x"));
  EXPECT_TRUE(created->close());  // holds nothing: nothing to report

  // Assigning over an open file closes it, and its bytes are all there.
  auto second = platform::OutputFile::create(folder.path() / "b.part");
  ASSERT_TRUE(second);
  moved = std::move(*second);
  EXPECT_EQ(folder.read("a.part"), "abcdef");
  ASSERT_TRUE(moved.write_all("b"));
  EXPECT_TRUE(moved.close());
  EXPECT_TRUE(moved.close());
  EXPECT_EQ(folder.read("b.part"), "b");

  auto input = platform::InputFile::open(folder.path() / "a.part");
  ASSERT_TRUE(input);
  platform::InputFile reader = std::move(*input);
  std::array<char, 16> buffer{};
  auto read = reader.read_some(buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer.data(), *read), "abcdef");
  EXPECT_FALSE(input->read_some(buffer));
}
