#include "net/rate_budget.hpp"

#include <algorithm>
#include <cmath>

namespace net {

namespace {

// A quarter of a second of the rate may arrive at once after a quiet spell: enough to keep every
// transfer's window open, too little to show as a spike over a second.
constexpr double kBurstSeconds = 0.25;
constexpr std::int64_t kMinBurst = 16 * 1024;

}  // namespace

RateBudget::RateBudget(std::uint64_t bytes_per_second) : rate_(bytes_per_second) {}

void RateBudget::set_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  if (bytes_per_second == rate_) return;
  rate_ = bytes_per_second;
  // A new cap starts from an empty bucket: what the old one allowed is not carried over, and a
  // debt made under a low cap is forgiven when the cap is raised or lifted.
  balance_ = std::min(balance_, 0.0);
  if (rate_ == 0) balance_ = 0;
}

std::uint64_t RateBudget::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::int64_t RateBudget::burst() const {
  return std::max<std::int64_t>(kMinBurst, static_cast<std::int64_t>(rate_ * kBurstSeconds));
}

void RateBudget::refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    refilled_ = now;
    return;
  }
  if (now <= refilled_) return;
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  balance_ =
      std::min(balance_ + seconds * static_cast<double>(rate_), static_cast<double>(burst()));
}

void RateBudget::spend(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return;
  refill(now);
  balance_ -= static_cast<double>(bytes);
}

bool RateBudget::allows(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return true;
  refill(now);
  return balance_ > 0;
}

std::chrono::milliseconds RateBudget::wait(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ == 0) return std::chrono::milliseconds(0);
  refill(now);
  if (balance_ > 0) return std::chrono::milliseconds(0);
  const double seconds = (1.0 - balance_) / static_cast<double>(rate_);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace net
