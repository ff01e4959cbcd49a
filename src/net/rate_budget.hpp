// One download rate shared by every transfer of the launcher (the player's cap). libcurl's own
// cap holds per transfer, so with several transfers at once it would multiply; this token bucket
// is spent by all of them together. The transfer engine asks it before receiving more and pauses
// its transfers while the budget is spent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace net {

class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no limit.
  explicit RateBudget(std::uint64_t bytes_per_second = 0);

  // Any thread, at any time; the transfers follow at their next check (a tenth of a second).
  void set_rate(std::uint64_t bytes_per_second);
  std::uint64_t rate() const;

  // Bytes that have arrived. They are taken even past the balance: the debt is paid back by
  // waiting, so the average holds however large the pieces that libcurl hands over.
  void spend(std::uint64_t bytes, Clock::time_point now);

  // Whether more may be received now (always with no limit).
  bool allows(Clock::time_point now);

  // How long until allows() turns true; zero when it already is.
  std::chrono::milliseconds wait(Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  std::int64_t burst() const;

  mutable std::mutex mutex_;
  std::uint64_t rate_ = 0;
  double balance_ = 0;  // bytes that may still arrive; negative: a debt
  Clock::time_point refilled_{};
  bool started_ = false;
};

}  // namespace net
