/*
 * Tests the parsing and ordering of semantic versions. Texts go through a helper that parses them
 * and hands the result to the comparison; the last test calls the parser directly, since there a
 * refusal is itself the result.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace {

// A text that does not parse is reported as a failure and replaced by a default SemVer, so the
// test goes on to its other comparisons.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

}  // namespace

TEST(SemVer, PrecedenceFollowsTheStandardsOrderedExample) {
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0-0",
                           "2.0.0"};
  // Neighbours are compared in both directions, which also catches a comparison that is not
  // symmetric. beta.2 before beta.11 and 1.1.0 before 1.10.0 fail if numbers are compared as text.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(compare_precedence(v(ordered[i]), v(ordered[i + 1])) < 0) << ordered[i];
    EXPECT_TRUE(compare_precedence(v(ordered[i + 1]), v(ordered[i])) > 0) << ordered[i];
  }
}

TEST(SemVer, BuildMetadataIsIgnoredAndHugeNumericIdentifiersCompareAsNumbers) {
  EXPECT_TRUE(compare_precedence(v("1.0.0+build.7"), v("1.0.0")) == 0);
  EXPECT_TRUE(compare_precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b")) == 0);
  // Both numbers exceed 64 bits, and as text the 9 would sort after the 1.
  EXPECT_TRUE(compare_precedence(v("1.0.0-99999999999999999999999"),
                                 v("1.0.0-100000000000000000000000")) < 0);
  // A numeric identifier ranks below one with letters.
  EXPECT_TRUE(compare_precedence(v("1.0.0-9"), v("1.0.0-a")) < 0);
}

TEST(SemVer, RefusesWhatTheStandardRefuses) {
  // 18446744073709551616 is 2^64, one more than a 64-bit part can hold; the largest value that
  // fits is among the accepted texts below.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0-é", " 1.0.0", "1.0.0 ",
                          "18446744073709551616.0.0", "-1.0.0", "1.0.0+a+b"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  // 0A may start with a zero because the rule against leading zeros covers only identifiers made
  // of digits alone.
  for (const char* good : {"0.0.0", "1.0.0-0A.is.legal", "1.0.0-x-y-z.--", "1.0.0+0.build-1",
                           "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
}
