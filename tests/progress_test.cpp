#include "sync/progress.hpp"

#include "shell/progress_events.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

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
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
}

struct FakeApp : AppHandle {
  std::vector<std::pair<std::string, std::string>> events;
  std::string refuse;
  Outcome<void> emit(std::string_view event, std::string payload) override {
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
  EXPECT_EQ(app.events[0].second,
            R"({"percent":7,"file_percent":100,"current":1,"total":2,"current_file":"Wow.exe",)"
            R"("speed":"0 B/s","eta":"ETA: --"})");
  app.refuse = "window closed";
  EXPECT_EQ(sink.emit(p), failure("Erreur émission progression: window closed"));
}

}  // namespace
