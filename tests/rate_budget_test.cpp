#include "net/rate_budget.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = net::RateBudget::Clock;

// Transfers that take a piece whenever the budget allows, checked every `tick` of simulated
// time: the bytes they get from `from` to `to`.
std::uint64_t admitted(net::RateBudget& budget, Clock::time_point from, Clock::time_point to,
                       std::uint64_t piece, Clock::duration tick = 10ms) {
  std::uint64_t total = 0;
  for (auto now = from; now < to; now += tick) {
    while (budget.allows(now)) {
      budget.spend(piece, now);
      total += piece;
    }
  }
  return total;
}

TEST(RateBudget, HoldsTheRateAcrossPieceSizesAndFollowsAChange) {
  for (const std::uint64_t piece : {1'000ull, 16'384ull, 262'144ull}) {
    SCOPED_TRACE(piece);
    net::RateBudget budget(1'000'000);
    const Clock::time_point t0{};
    const auto first = admitted(budget, t0, t0 + 10s, piece);
    // 10 s at 1 MB/s, less the last tick's share and one piece of debt; at most one burst (a
    // quarter second) and one piece beyond.
    EXPECT_GE(first, 10'000'000u - 10'000u - piece);
    EXPECT_LE(first, 10'000'000u + 250'000u + piece);

    budget.set_rate(3'000'000);
    const auto second = admitted(budget, t0 + 10s, t0 + 20s, piece);
    EXPECT_GE(second, 30'000'000u - 30'000u - 2 * piece);
    EXPECT_LE(second, 30'000'000u + 750'000u + piece);

    budget.set_rate(0);
    EXPECT_TRUE(budget.allows(t0 + 20s));
    EXPECT_EQ(budget.wait(t0 + 20s), 0ms);
  }
}

TEST(RateBudget, ADebtIsPaidByWaitingAndForgivenWhenTheCapIsLifted) {
  net::RateBudget budget(100'000);
  const Clock::time_point t0{};
  EXPECT_FALSE(budget.allows(t0));  // an empty bucket at the start
  ASSERT_TRUE(budget.allows(t0 + 100ms));
  budget.spend(1'000'000, t0 + 100ms);  // one large piece: ten seconds of debt
  EXPECT_FALSE(budget.allows(t0 + 5s));
  EXPECT_GE(budget.wait(t0 + 5s), 4900ms);
  EXPECT_TRUE(budget.allows(t0 + 10s + 100ms));
  budget.spend(1'000'000, t0 + 11s);
  budget.set_rate(0);
  EXPECT_TRUE(budget.allows(t0 + 11s));
  budget.set_rate(100'000);  // a new cap starts from nothing, not from the old debt
  EXPECT_TRUE(budget.allows(t0 + 11s + 200ms));
}

}  // namespace
