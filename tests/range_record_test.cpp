/*
 * Checks how sets of half-open byte ranges are kept and how they survive a trip through text. The
 * first test grows one set step by step, so each expectation depends on the adds before it. The
 * second encodes a set as a record, then decodes damaged or mismatched variants that must all be
 * refused.
 */
#include "net/range_record.hpp"

#include <gtest/gtest.h>

namespace {

using net::ByteRange;
using net::RangeSet;

TEST(RangeSet, MergesWhatTouchesAndGivesTheGaps) {
  RangeSet set;
  set.add({10, 20});
  set.add({30, 40});
  set.add({20, 25});  // touches the first
  set.add({5, 5});    // empty: ignored
  EXPECT_EQ(set.ranges(), (std::vector<ByteRange>{{10, 25}, {30, 40}}));
  set.add({24, 31});  // bridges both
  EXPECT_EQ(set.ranges(), (std::vector<ByteRange>{{10, 40}}));
  set.add({0, 3});
  // 30 bytes from [10, 40) and 3 from [0, 3): the end of a range is not part of it.
  EXPECT_EQ(set.bytes(), 33u);
  EXPECT_EQ(set.missing(50), (std::vector<ByteRange>{{3, 10}, {40, 50}}));
  // With a size of 40 the last range ends exactly at the end, so no empty gap {40, 40} may follow.
  EXPECT_TRUE(set.missing(40).size() == 1 && set.missing(40)[0] == (ByteRange{3, 10}));
}

TEST(RangeRecord, ReadsBackOnlyAnIntactRecordOfTheSameFile) {
  RangeSet done;
  done.add({0, 100});
  done.add({300, 400});
  const std::string text = net::encode_range_record(1000, "ab12", done);
  const auto read = net::decode_range_record(text, 1000, "ab12");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ranges(), done.ranges());

  std::string flipped = text;
  // 300 becomes 200: the range 200 to 400 would still be well formed and inside the file, so a
  // check of bounds alone would let it through.
  flipped[flipped.find("300")] = '2';
  // Written and read with the same size, 350, so that only the range 300 to 400 gives a reason to
  // refuse it.
  const std::string past_end = net::encode_range_record(350, "ab12", done);
  struct Case {
    std::string name, text;
    std::uint64_t size;
    std::string identity;
  };
  const std::vector<Case> refused = {
      {"cut short (a kill while it was written)", text.substr(0, text.size() - 3), 1000, "ab12"},
      {"cut after a range line", text.substr(0, text.find("300")), 1000, "ab12"},
      {"a digit changed", flipped, 1000, "ab12"},
      {"another size", text, 999, "ab12"},
      {"another identity (a new version of the file)", text, 1000, "ab13"},
      {"a range past the end", past_end, 350, "ab12"},
      {"empty", "", 1000, "ab12"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(net::decode_range_record(c.text, c.size, c.identity)) << c.name;
  }
}

}  // namespace
