// Download progress as the page paints it: the install-progress event, its percentages and its
// speed and remaining-time texts, and the sink that carries it to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/outcome.hpp"

struct InstallProgress {
  std::uint8_t percent = 0;
  std::uint8_t file_percent = 0;
  std::uint64_t current = 0;  // position in the list, the first being 1
  std::uint64_t total = 0;    // entries in the list
  std::string current_file;   // normalised path
  std::string speed;
  std::string eta;
};

// Members in the order the page expects.
JsonRecord to_json(const InstallProgress& progress);

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;
MonotonicTime monotonic_now();

// Byte counts stop at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// What the list download knows at one emission.
struct ProgressInputs {
  std::uint64_t position = 0;
  std::uint64_t count = 0;
  std::string_view path;
  std::uint64_t file_bytes = 0;
  std::uint64_t file_size = 0;
  std::uint64_t overall_bytes = 0;
  std::uint64_t total_bytes = 0;
  MonotonicTime start{};
};

// The event payload at `now`; the speed is the average since `start` of everything done.
InstallProgress make_install_progress(const ProgressInputs& inputs, MonotonicTime now);

// "0 B/s", "1023 B/s", "1.5 KB/s", "2.50 MB/s".
std::string speed_text(double bytes_per_second);
// "ETA: --", "ETA: 59s", "ETA: 62m 05s".
std::string eta_text(double remaining_seconds);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // A failure stops the download that emits, with this text.
  virtual Outcome<void> emit(const InstallProgress& progress) = 0;
};
