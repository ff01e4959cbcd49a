/*
 * Turns raw byte counts into the progress event the page paints. make_install_progress derives the
 * percentages and the average speed, then has speed_text and eta_text word the speed and remaining
 * time; to_json lays the result out as a record. Nothing is kept between calls, so each event
 * depends only on its inputs and the given time.
 */
#include "sync/progress.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

// Callers rule out a zero whole before the division. The quotient is cut, not rounded: 199 of 200
// gives 99.
std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole) {
  const std::uint64_t p = saturating_mul(part, 100) / whole;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

// printf rounds the exact binary value to nearest, an exact tie going to the even digit.
std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so it fits with the few decimals used
  // here.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

JsonRecord to_json(const InstallProgress& p) {
  JsonRecord j = JsonRecord::object();
  j["percent"] = p.percent;
  j["file_percent"] = p.file_percent;
  j["current"] = p.current;
  j["total"] = p.total;
  j["current_file"] = p.current_file;
  j["speed"] = p.speed;
  j["eta"] = p.eta;
  return j;
}

MonotonicTime monotonic_now() { return std::chrono::steady_clock::now(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

std::string speed_text(double speed) {
  // Written as a negation so that NaN lands here too, along with zero and negatives.
  if (!(speed > 0)) return "0 B/s";
  if (speed >= 1'048'576.0) return fixed(speed / 1'048'576.0, 2) + " MB/s";
  if (speed >= 1'024.0) return fixed(speed / 1'024.0, 1) + " KB/s";
  return fixed(speed, 0) + " B/s";
}

std::string eta_text(double remaining) {
  if (remaining == 0.0 || !std::isfinite(remaining)) return "ETA: --";
  const double rounded = std::round(remaining);  // a half goes away from zero
  std::uint64_t s = 0;
  // This is 2^64; converting a double that large to the integer type would be undefined.
  if (rounded >= 18446744073709551616.0) {
    s = kMax;
  } else if (rounded > 0) {
    s = static_cast<std::uint64_t>(rounded);
  }
  if (s < 60) return "ETA: " + std::to_string(s) + "s";
  // Minutes are not folded into hours: 3725 s gives 62 and 5, hence "62m 05s".
  const std::uint64_t ss = s % 60;
  return "ETA: " + std::to_string(s / 60) + "m " + (ss < 10 ? "0" : "") + std::to_string(ss) + "s";
}

InstallProgress make_install_progress(const ProgressInputs& in, MonotonicTime now) {
  InstallProgress p;
  p.percent = in.total_bytes == 0 ? 0 : percent_of(in.overall_bytes, in.total_bytes);
  // An empty file counts as complete, whereas an empty list stays at 0.
  p.file_percent = in.file_size == 0 ? 100 : percent_of(in.file_bytes, in.file_size);
  p.current = in.position;
  p.total = in.count;
  p.current_file = std::string(in.path);
  const double elapsed = std::chrono::duration<double>(now - in.start).count();
  const double speed = elapsed > 0 ? static_cast<double>(in.overall_bytes) / elapsed : 0.0;
  // The unsigned subtraction would wrap if more bytes arrived than were listed.
  const std::uint64_t remaining_bytes =
      in.overall_bytes > in.total_bytes ? 0 : in.total_bytes - in.overall_bytes;
  // Zero, from no speed or nothing left, becomes "ETA: --".
  const double remaining = speed > 0 ? static_cast<double>(remaining_bytes) / speed : 0.0;
  p.speed = speed_text(speed);
  p.eta = eta_text(remaining);
  return p;
}
