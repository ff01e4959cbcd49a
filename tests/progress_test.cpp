/*
 * Checks how byte counts and clock readings become the texts, percentages and events shown to the
 * user. make_install_progress computes one report from a set of counters; ProgressReporter gathers
 * the counters of several transfers and decides when a report goes to its ProgressSink;
 * AppProgressSink and UpdateChannelEvents hand JSON to an AppHandle. The tests put recording
 * receivers at the far end and use clocks that stand still or move by a set step, so time passes
 * by clock reads, not by waiting.
 */
#include "core/progress.hpp"

#include "shell/page_json.hpp"
#include "shell/progress_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The unit is chosen from the unrounded speed, so 1023.6 stays in bytes and prints as 1024 B/s,
// and 1,048,575 prints as 1024.0 KB/s. The tie cases are exact in binary, which makes the rounding
// rule visible: 1280 / 1024 is exactly 1.25.
TEST(ProgressTexts, SpeedRoundsToEvenAndChangesUnitAtTheThresholds) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 B/s"},
      {-5, "0 B/s"},
      {0.5, "0 B/s"},
      {2.5, "2 B/s"},
      {1'023.4, "1023 B/s"},
      {1'023.6, "1024 B/s"},
      {1'024, "1.0 KB/s"},
      {1'280, "1.2 KB/s"},  // 1.25: tie to even
      {1'536, "1.5 KB/s"},
      {1'792, "1.8 KB/s"},  // 1.75: tie to even
      {1'048'575, "1024.0 KB/s"},
      {1'048'576, "1.00 MB/s"},
      {1'179'648, "1.12 MB/s"},  // 1.125: tie to even
      {1'441'792, "1.38 MB/s"},  // 1.375: tie to even
      {2'621'440, "2.50 MB/s"},
      {1e13, "9536743.16 MB/s"},
  };
  for (const auto& [speed, text] : cases) EXPECT_EQ(speed_text(speed), text) << speed;
}

// Rounding to whole seconds comes before the split into minutes: 59.5 becomes 60, then 1m 00s.
// Zero and infinity give dashes, while 0.4 gives 0s. The value 1e30 is capped at the largest
// 64-bit count: 307445734561825860 * 60 + 15 = 2^64 - 1.
TEST(ProgressTexts, EtaRoundsHalfAwayFromZeroWithoutHours) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "ETA: --"},          {std::numeric_limits<double>::infinity(), "ETA: --"},
      {0.4, "ETA: 0s"},        {0.5, "ETA: 1s"},
      {2.5, "ETA: 3s"},        {59.4, "ETA: 59s"},
      {59.5, "ETA: 1m 00s"},   {125, "ETA: 2m 05s"},
      {3'725, "ETA: 62m 05s"}, {1e30, "ETA: 307445734561825860m 15s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(eta_text(seconds), text) << seconds;
}

TEST(InstallProgressPayload, ComputesFromTheCounters) {
  const MonotonicTime start{};
  // Over 2 s, 2,097,152 bytes give 1,048,576 B/s, and the 2,097,152 bytes left take 2 s more at
  // that speed. With no time elapsed, or nothing left to transfer, the estimate is dashes.
  ProgressInputs in{.position = 3,
                    .count = 12,
                    .path = "Data/My Patch.MPQ",
                    .file_bytes = 1'048'576,
                    .file_size = 4'194'304,
                    .overall_bytes = 2'097'152,
                    .total_bytes = 4'194'304,
                    .start = start};
  EXPECT_EQ(json_text(to_json(make_install_progress(in, start + 2s))),
            R"({"percent":50,"file_percent":25,"current":3,"total":12,)"
            R"("current_file":"Data/My Patch.MPQ","speed":"1.00 MB/s","eta":"ETA: 2s"})");

  const auto at_start = make_install_progress(in, start);
  EXPECT_EQ(at_start.speed, "0 B/s");
  EXPECT_EQ(at_start.eta, "ETA: --");

  in.overall_bytes = in.total_bytes;
  EXPECT_EQ(make_install_progress(in, start + 2s).eta, "ETA: --");
}

TEST(InstallProgressPayload, PercentagesSaturateAndHandleEmptySizes) {
  struct Case {
    std::uint64_t file_bytes, file_size, overall, total;
    int percent, file_percent;
  };
  // An empty file counts as done (100), but an empty total counts as 0. Counts above the size stop
  // at 100. For kMax, the product with 100 is held at kMax, and kMax / kMax gives 1; with kMax /
  // 100 the product still fits and gives 50. Fractions are cut off, so 999 of 1000 is 99.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 100},
      {5, 10, 5, 0, 0, 50},
      {11, 10, 30, 20, 100, 100},
      // The product saturates before the division, even when everything is done.
      {kMax, kMax, kMax, kMax, 1, 1},
      {kMax / 100, kMax / 50, kMax / 100, kMax / 50, 50, 50},
      {99, 100, 999, 1'000, 99, 99},
  };
  for (const auto& c : cases) {
    const ProgressInputs in{.position = 1,
                            .count = 1,
                            .path = "x",
                            .file_bytes = c.file_bytes,
                            .file_size = c.file_size,
                            .overall_bytes = c.overall,
                            .total_bytes = c.total,
                            .start = {}};
    const auto p = make_install_progress(in, MonotonicTime{} + 1s);
    EXPECT_EQ(p.percent, c.percent) << c.overall << "/" << c.total;
    EXPECT_EQ(p.file_percent, c.file_percent) << c.file_bytes << "/" << c.file_size;
  }
  // Plain unsigned addition would wrap round to 3 here.
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
}

struct FakeApp : AppHandle {
  std::vector<std::pair<std::string, std::string>> events;
  std::string refuse;
  Outcome<void> emit(std::string_view event, std::string payload) override {
    // Refusing comes before recording, so a refused event leaves no trace in events. Tests set
    // refuse in mid-run to make later calls fail.
    if (!refuse.empty()) return failure(refuse);
    events.emplace_back(event, std::move(payload));
    return {};
  }
};

TEST(AppProgressSink, EmitsInstallProgressAndWrapsARefusal) {
  FakeApp app;
  AppProgressSink sink(app);
  InstallProgress p{.percent = 7,
                    .file_percent = 100,
                    .current = 1,
                    .total = 2,
                    .current_file = "Wow.exe",
                    .speed = "0 B/s",
                    .eta = "ETA: --"};
  ASSERT_TRUE(sink.emit(p));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "install-progress");
  // The text is compared whole, so the order of the keys matters too. The report's bytes_done and
  // total_bytes are not part of the payload.
  EXPECT_EQ(app.events[0].second,
            R"({"percent":7,"file_percent":100,"current":1,"total":2,"current_file":"Wow.exe",)"
            R"("speed":"0 B/s","eta":"ETA: --"})");
  app.refuse = "window closed";
  EXPECT_EQ(sink.emit(p), failure("Erreur émission progression: window closed"));
}

// A clock that moves by `step` each time it is read, and the reports it timed.
struct Paced : ProgressSink {
  MonotonicTime now{};
  std::chrono::nanoseconds step{0};
  std::vector<InstallProgress> seen;
  std::vector<MonotonicTime> times;
  MonotonicClock clock() {
    // The step is added before the value is returned, so the first read gives one step, not zero.
    // The function captures this, so the sink must outlive a reporter that uses its clock.
    return [this] { return now += step; };
  }
  Outcome<void> emit(const InstallProgress& p) override {
    seen.push_back(p);
    times.push_back(now);
    return {};
  }
};

TEST(ProgressReporter, SeveralTransfersShareOnePaceAndTheLowestFileInFlightIsShown) {
  Paced sink;
  // Two steps make 140 ms and three make 210 ms, so reports 200 ms apart need at least three clock
  // reads between them.
  sink.step = 70ms;
  ProgressReporter reporter(sink, {{"a.MPQ", 1'000}, {"b.MPQ", 1'000}, {"c.MPQ", 2'000}},
                            sink.clock());
  // Three transfers interleave their pieces, as a concurrent engine delivers them.
  for (std::uint64_t bytes = 100; bytes <= 1'000; bytes += 100) {
    ASSERT_TRUE(reporter.advance(2, bytes * 2));
    ASSERT_TRUE(reporter.advance(1, bytes));
    // a.MPQ stops at 900 bytes, which leaves it a last piece for the completion below.
    if (bytes < 1'000) {
      ASSERT_TRUE(reporter.advance(0, bytes));
    }
  }
  ASSERT_GT(sink.seen.size(), 3u);
  for (std::size_t i = 1; i < sink.seen.size(); ++i) {
    EXPECT_GE(sink.times[i] - sink.times[i - 1], 200ms) << "report " << i;
  }
  for (const auto& p : sink.seen) {
    EXPECT_EQ(p.current, 1u);
    EXPECT_EQ(p.current_file, "a.MPQ");
    EXPECT_EQ(p.total, 3u);
    EXPECT_EQ(p.percent, p.bytes_done * 100 / 4'000);  // over every file's bytes
    EXPECT_LE(p.file_percent, p.percent);
  }

  // a.MPQ completes: reported at once, and b.MPQ, still in flight, becomes the file shown.
  sink.step = 0ms;
  const std::size_t before = sink.seen.size();
  ASSERT_TRUE(reporter.complete(0, 1'000));
  ASSERT_EQ(sink.seen.size(), before + 1);
  const auto& after = sink.seen.back();
  // b.MPQ already has its 1,000 bytes, yet advance alone does not end a file: it stays in flight
  // until complete is called, so it is shown at 100 percent.
  EXPECT_EQ(after.current, 2u);
  EXPECT_EQ(after.current_file, "b.MPQ");
  EXPECT_EQ(after.file_percent, 100);
  EXPECT_EQ(after.percent, 100);  // every byte of the list is held, not all files are complete
  EXPECT_EQ(after.bytes_done, 4'000u);
  EXPECT_EQ(after.total_bytes, 4'000u);

  ASSERT_TRUE(reporter.complete(2, 2'000));
  ASSERT_TRUE(reporter.complete(1, 1'000));
  EXPECT_EQ(sink.seen.back().current, 2u);  // none in flight: the file just completed
  EXPECT_EQ(sink.seen.back().eta, "ETA: --");
}

TEST(ProgressReporter, TheBarNeverMovesBackAndPacedCompletionsWaitTheirTurn) {
  Paced sink;
  sink.step = 250ms;  // every read is past the pace
  ProgressReporter reporter(sink, {{"a", 100}, {"b", 100}}, sink.clock());
  ASSERT_TRUE(reporter.advance(0, 60));
  // The report still goes out, with the highest count reached: 60 of 100 for the file, 60 of 200
  // for the whole.
  ASSERT_TRUE(reporter.advance(0, 10));  // the file started over: still shown at 60
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[1].file_percent, 60);
  EXPECT_EQ(sink.seen[1].percent, 30);

  sink.step = 0ms;
  // No time has passed since the last report, so a paced completion is counted but not sent. The
  // next completion uses the default pace, goes out at once and carries both files: 200 of 200
  // bytes.
  ASSERT_TRUE(reporter.complete(0, 100, ProgressReporter::Pace::paced));
  EXPECT_EQ(sink.seen.size(), 2u);
  ASSERT_TRUE(reporter.complete(1, 100));
  EXPECT_EQ(sink.seen.back().percent, 100);
  // A count for an unknown file or a completed one changes nothing.
  ASSERT_TRUE(reporter.advance(7, 5));
  ASSERT_TRUE(reporter.advance(0, 5));
  EXPECT_EQ(sink.seen.back().bytes_done, 200u);
}

TEST(ProgressReporter, BytesCopiedFromAnOlderCopyMoveTheBarButNotTheSpeed) {
  Paced sink;
  sink.step = 1s;
  ProgressReporter reporter(sink, {{"big.MPQ", 10'000'000}}, sink.clock());
  ASSERT_TRUE(reporter.keep(0, 9'000'000));
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].percent, 90);
  EXPECT_EQ(sink.seen[0].speed, "0 B/s");  // nothing fetched yet
  // advance takes the file's running total, kept bytes included, so the fetched part is 9,500,000
  // - 9,000,000 = 500,000 bytes.
  ASSERT_TRUE(reporter.advance(0, 9'500'000));
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[1].percent, 95);
  // 500 000 bytes fetched in a few seconds: counting the copied ones would read in MB/s.
  EXPECT_TRUE(sink.seen[1].speed.ends_with(" KB/s")) << sink.seen[1].speed;
}

TEST(ProgressReporter, TransfersOnSeveralThreadsAddUpExactly) {
  struct Counting : ProgressSink {
    // The counter is atomic, but last is a plain member: the test relies on the reporter making
    // one emit call at a time.
    std::atomic<int> reports{0};
    InstallProgress last;
    Outcome<void> emit(const InstallProgress& p) override {
      ++reports;
      last = p;
      return {};
    }
  } sink;
  constexpr std::size_t kFiles = 8;
  std::vector<ProgressReporter::File> files;
  for (std::size_t i = 0; i < kFiles; ++i) files.push_back({"f" + std::to_string(i), 10'000});
  ProgressReporter reporter(sink, files, [] { return MonotonicTime{}; });
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kFiles; ++i) {
    threads.emplace_back([&reporter, i] {
      for (std::uint64_t bytes = 1; bytes <= 10'000; ++bytes) (void)reporter.advance(i, bytes);
      (void)reporter.complete(i, 10'000);
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still: only the completions reported, the last one with every byte.
  EXPECT_EQ(sink.reports, static_cast<int>(kFiles));
  EXPECT_EQ(sink.last.bytes_done, kFiles * 10'000);
  EXPECT_EQ(sink.last.percent, 100);
}

TEST(UpdateChannelEvents, ProgressIsPacedAndItsPiecesAddUpToTheDownload) {
  auto app = std::make_shared<FakeApp>();
  MonotonicTime now{};
  // The clock moves 30 ms per read, and 100 pieces of 100 bytes make up the announced 10,000.
  UpdateChannelEvents events(app, 4, [&now] { return now += 30ms; });
  ASSERT_TRUE(events.started(10'000));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(events.progress(100));
  ASSERT_TRUE(events.finished());

  ASSERT_GT(app->events.size(), 3u);
  EXPECT_LT(app->events.size(), 100u);
  EXPECT_EQ(app->events.front().second, R"({"event":"Started","data":{"contentLength":10000}})");
  EXPECT_EQ(app->events.back().second, R"({"event":"Finished"})");
  std::uint64_t sum = 0;
  // The first event is Started and the last Finished. Those between must add up to the whole, so
  // bytes held back by the pace have to be sent before Finished.
  for (std::size_t i = 1; i + 1 < app->events.size(); ++i) {
    EXPECT_EQ(app->events[i].first, "__channel:4");
    const auto message = nlohmann::json::parse(app->events[i].second);
    ASSERT_EQ(message.at("event"), "Progress");
    sum += message.at("data").at("chunkLength").get<std::uint64_t>();
  }
  EXPECT_EQ(sum, 10'000u);

  app->refuse = "fenêtre fermée";
  UpdateChannelEvents refused(app, 5);
  // The reason comes back as it is, without the prefix that AppProgressSink adds.
  EXPECT_EQ(refused.started(std::nullopt), failure("fenêtre fermée"));
}

}  // namespace
