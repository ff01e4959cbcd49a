/*
 * Turns byte counts from work on a list of files into progress records for a sink. The reporter's
 * entry points update per-file counts and a running total under one mutex; report then chooses the
 * file to show, and make_install_progress derives percentages, speed and remaining time. The sink
 * runs while the mutex is held, so a slow one delays other callers.
 */
#include "core/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

// Truncates, so 999 of 1000 gives 99. A zero whole would divide by zero; both callers rule it out
// first.
std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole) {
  const std::uint64_t p = saturating_mul(part, 100) / whole;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

// printf rounds the exact binary value to nearest, an exact tie going to the even digit.
std::string fixed(double value, int decimals) {
  // The largest finite double has 309 digits before the point, so 400 leaves room for the at most
  // two decimals used here.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

MonotonicTime monotonic_now() { return std::chrono::steady_clock::now(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

std::string speed_text(double speed) {
  // The negated comparison also catches NaN, which a plain speed <= 0 would let through.
  if (!(speed > 0)) return "0 B/s";
  if (speed >= 1'048'576.0) return fixed(speed / 1'048'576.0, 2) + " MB/s";
  if (speed >= 1'024.0) return fixed(speed / 1'024.0, 1) + " KB/s";
  return fixed(speed, 0) + " B/s";
}

std::string eta_text(double remaining) {
  if (remaining == 0.0 || !std::isfinite(remaining)) return "ETA: --";
  const double rounded = std::round(remaining);  // a half goes away from zero
  std::uint64_t s = 0;
  // Converting 2^64 or more to a 64-bit integer is undefined, so such values are capped first.
  if (rounded >= 18446744073709551616.0) {
    s = kMax;
  } else if (rounded > 0) {
    s = static_cast<std::uint64_t>(rounded);
  }
  if (s < 60) return "ETA: " + std::to_string(s) + "s";
  // 125 seconds become "2m 05s".
  const std::uint64_t ss = s % 60;
  return "ETA: " + std::to_string(s / 60) + "m " + (ss < 10 ? "0" : "") + std::to_string(ss) + "s";
}

InstallProgress make_install_progress(const ProgressInputs& in, MonotonicTime now) {
  InstallProgress p;
  p.percent = in.total_bytes == 0 ? 0 : percent_of(in.overall_bytes, in.total_bytes);
  p.file_percent = in.file_size == 0 ? 100 : percent_of(in.file_bytes, in.file_size);
  p.current = in.position;
  p.total = in.count;
  p.current_file = std::string(in.path);
  const double elapsed = std::chrono::duration<double>(now - in.start).count();
  // Bytes that were not fetched count towards the percentage but not the speed. With 600 of 1000
  // bytes done, 200 of them not fetched, after 4 s: 400 / 4 = 100 B/s, and the remaining 400 bytes
  // give 4 s.
  const std::uint64_t fetched = in.overall_bytes - std::min(in.overall_bytes, in.not_fetched);
  const double speed = elapsed > 0 ? static_cast<double>(fetched) / elapsed : 0.0;
  const std::uint64_t remaining_bytes =
      in.overall_bytes > in.total_bytes ? 0 : in.total_bytes - in.overall_bytes;
  // Without a speed this stays 0, which eta_text shows as "--".
  const double remaining = speed > 0 ? static_cast<double>(remaining_bytes) / speed : 0.0;
  p.speed = speed_text(speed);
  p.eta = eta_text(remaining);
  p.bytes_done = in.overall_bytes;
  p.total_bytes = in.total_bytes;
  return p;
}

ProgressReporter::ProgressReporter(ProgressSink& sink, std::vector<File> files,
                                   MonotonicClock clock, std::chrono::nanoseconds pace,
                                   Measure measure)
    : sink_(sink),
      files_(std::move(files)),
      clock_(std::move(clock)),
      pace_(pace),
      measure_(measure),
      shown_(files_.size(), 0),
      state_(files_.size(), State::waiting) {
  for (const File& file : files_) total_bytes_ = saturating_add(total_bytes_, file.size);
  start_ = clock_();
  // Makes the first paced report wait a full pace.
  last_report_ = start_;
}

bool ProgressReporter::due() const { return clock_() - last_report_ >= pace_; }

// Callers hold the mutex. The earliest flowing file is shown, so parallel work does not make the
// display jump between files; the fallback serves when none is flowing.
Outcome<void> ProgressReporter::report(std::size_t fallback) const {
  std::size_t shown_file = fallback;
  for (std::size_t i = first_open_; i < files_.size(); ++i) {
    if (state_[i] == State::flowing) {
      shown_file = i;
      break;
    }
  }
  const File& file = files_[shown_file];
  const ProgressInputs inputs{shown_file + 1, files_.size(), file.path,   shown_[shown_file],
                              file.size,      counted_,      total_bytes_, start_,
                              not_fetched_};
  InstallProgress progress = make_install_progress(inputs, clock_());
  if (measure_ == Measure::check) {
    progress.speed = checking_files_text;
    progress.eta.clear();
  }
  return sink_.emit(progress);
}

void ProgressReporter::begin(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index < files_.size() && state_[index] == State::waiting) state_[index] = State::flowing;
}

Outcome<void> ProgressReporter::advance(std::size_t index, std::uint64_t bytes) {
  return count(index, bytes, true);
}

Outcome<void> ProgressReporter::keep(std::size_t index, std::uint64_t bytes) {
  return count(index, bytes, false);
}

// The byte count is the file's total so far, not an increment; a lower or repeated one changes no
// count. Going from 100 to 300 turns a counted_ of 500 into 700.
Outcome<void> ProgressReporter::count(std::size_t index, std::uint64_t bytes, bool fetched) {
  std::lock_guard lock(mutex_);
  // A late count must not reopen a completed file.
  if (index >= files_.size() || state_[index] == State::done) return {};
  state_[index] = State::flowing;
  if (bytes > shown_[index]) {
    if (!fetched) not_fetched_ = saturating_add(not_fetched_, bytes - shown_[index]);
    counted_ = saturating_add(counted_ - std::min(counted_, shown_[index]), bytes);
    shown_[index] = bytes;
  }
  if (!due()) return {};
  auto sent = report(index);
  // Read again after the sink returns, so its own running time does not use up the pace.
  last_report_ = clock_();
  return sent;
}

Outcome<void> ProgressReporter::complete(std::size_t index, std::uint64_t bytes, Pace pace) {
  std::lock_guard lock(mutex_);
  if (index >= files_.size()) return {};
  // Replaces the file's earlier share, even by a smaller one, so completing twice does not count
  // it twice.
  counted_ = saturating_add(counted_ - std::min(counted_, shown_[index]), bytes);
  shown_[index] = bytes;
  state_[index] = State::done;
  while (first_open_ < files_.size() && state_[first_open_] == State::done) ++first_open_;
  // An unpaced completion reports at once and leaves the pacing clock untouched.
  if (pace == Pace::paced) {
    if (!due()) return {};
    last_report_ = clock_();
  }
  return report(index);
}
