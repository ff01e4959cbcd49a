// Download progress as the page paints it: the payload of the progress event, its percentages and
// its speed and remaining-time texts, the sink that carries it, and the one reporter that every
// long transfer (install, update, repair, the launcher's own update) feeds with its byte counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

struct InstallProgress {
  std::uint8_t percent = 0;
  std::uint8_t file_percent = 0;
  std::uint64_t current = 0;  // position in the list, the first being 1
  std::uint64_t total = 0;    // entries in the list
  std::string current_file;   // normalised path
  std::string speed;
  std::string eta;
  // The counts behind the percentages, for sinks that report bytes rather than percentages; the
  // page's payload does not carry them.
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;
};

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
  // Of overall_bytes, those that did not come over the network (copied from an older copy of a
  // file): they move the bar, not the speed.
  std::uint64_t not_fetched = 0;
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

// Shown in place of the speed while files are checked; the time left stays empty.
inline constexpr const char* checking_files_text = "Vérification des fichiers";

// The one progress reporter: the counters of a list of files, the pace of the reports, the speed
// and the time left. Any number of transfers may feed it at once, from any thread, each with the
// byte count of its own file; every report describes all of them:
// - `current` / `current_file` / `file_percent`: the lowest-positioned file still in flight (the
//   file just completed when none is);
// - `percent`, `speed`, `eta`: all bytes of the list, the speed being the average since the start.
// While bytes flow, one report per `pace` at the most, across all transfers; a completed file is
// reported at once unless its completion asks to be paced too. Reports leave one at a time, in
// order. A refused report is given back to the caller that caused it, who stops.
class ProgressReporter {
 public:
  // What the bytes are: received (speed and time left are shown) or read back to check files
  // already there, where a speed would read as a download's: the phase is named instead.
  enum class Measure { transfer, check };
  struct File {
    std::string path;  // normalised path, as the page shows it
    std::uint64_t size = 0;
  };
  static constexpr std::chrono::milliseconds default_pace{200};

  ProgressReporter(ProgressSink& sink, std::vector<File> files,
                   MonotonicClock clock = monotonic_now,
                   std::chrono::nanoseconds pace = default_pace,
                   Measure measure = Measure::transfer);

  // File `index` (0 is the first) now holds `bytes`: a count, not an increment. A file started
  // over keeps showing the most it had reached, so that the bar never moves back.
  Outcome<void> advance(std::size_t index, std::uint64_t bytes);

  // File `index` is in flight from now on, before its first byte: files handed to several
  // transfers at once are named in list order, whichever brings bytes first.
  void begin(std::size_t index);

  // As advance, for bytes that file `index` got without fetching them (chunks copied from an
  // older copy): the bar moves, the speed and time left go on counting fetched bytes only.
  Outcome<void> keep(std::size_t index, std::uint64_t bytes);

  enum class Pace { now, paced };
  // File `index` is complete and holds `bytes`.
  Outcome<void> complete(std::size_t index, std::uint64_t bytes, Pace pace = Pace::now);

  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  enum class State : std::uint8_t { waiting, flowing, done };
  Outcome<void> report(std::size_t fallback) const;  // with mutex_ held
  bool due() const;                                   // with mutex_ held
  Outcome<void> count(std::size_t index, std::uint64_t bytes, bool fetched);

  ProgressSink& sink_;
  std::vector<File> files_;
  MonotonicClock clock_;
  std::chrono::nanoseconds pace_;
  Measure measure_;
  std::uint64_t total_bytes_ = 0;
  MonotonicTime start_{};

  mutable std::mutex mutex_;
  std::vector<std::uint64_t> shown_;  // bytes counted for each file
  std::vector<State> state_;
  std::size_t first_open_ = 0;  // every file before it is done
  std::uint64_t counted_ = 0;   // the sum of shown_
  std::uint64_t not_fetched_ = 0;  // of counted_, the bytes given through keep()
  MonotonicTime last_report_{};
};
