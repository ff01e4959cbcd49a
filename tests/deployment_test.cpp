// The deployment settings as the build gives them.
#include "core/deployment.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MirrorSetting, SplitsAtSemicolonsTrimsSlashesAndDropsEmptyPieces) {
  using List = std::vector<std::string>;
  // In the fourth case both the single and the double trailing slash go while the one inside
  // b.example:8443/vl stays, and the extra semicolons yield no entry. The fifth shows that the
  // setting's order is kept.
  const struct {
    const char* setting;
    List mirrors;
  } cases[] = {
      {"", {}},
      {";;", {}},
      {"https://a.example", {"https://a.example"}},
      {"https://a.example/;;https://b.example:8443/vl//;",
       {"https://a.example", "https://b.example:8443/vl"}},
      {"https://b.example;https://a.example", {"https://b.example", "https://a.example"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mirror_urls_from_setting(c.setting), c.mirrors) << c.setting;
}

}  // namespace
