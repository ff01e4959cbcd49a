/*
 * Runs the transfer engine against a real local HTTPS server and checks the bytes written, the
 * progress reported and the requests the server logged. Most tests write to a target in memory
 * that knows the right content; the last one uses files on disk and a process that is really
 * killed. A fixture holds the server, the rate budget and the stop flag shared by the runs. Server
 * delays keep transfers in flight long enough for a stop, a failure or a kill to fall in the
 * middle.
 */
#include "net/transfer_engine.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_folder.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using net::TransferFailure;

// 131072 bytes. File sizes and limits below are given in multiples of it, so that the number of
// ranges is known.
constexpr std::uint64_t kRange = 128 * 1024;

// A linear congruential generator modulo 2^32: the same size and seed give the same bytes. The top
// byte is taken because the low bits of such a generator repeat after a few steps, and a repeating
// pattern could hide bytes written at the wrong offset.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A temporary file in memory that knows what the file must be: any write of other bytes at an
// offset is counted, and the bytes as of the last sync stand for what survives a kill.
class MemoryTarget final : public net::TransferTarget {
 public:
  // The parameter hides the member and has been moved from, hence this->truth for the size. The
  // members must stay declared in the order truth, data, synced, since each is initialised from
  // the one before.
  explicit MemoryTarget(std::string truth)
      : truth(std::move(truth)), data(this->truth.size(), '\0'), synced(data) {}

  Outcome<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    if (offset + bytes.size() > data.size()) return failure("écriture hors du fichier");
    // A wrong write is counted but still carried out: tests with a wrong mirror need the bytes to
    // arrive and be refused later, while the others check that the count is 0.
    if (truth.compare(offset, bytes.size(), bytes) != 0) ++wrong_writes;
    data.replace(offset, bytes.size(), bytes);
    return {};
  }
  // Bytes written after this copy count as lost in a kill, even though `data` holds them.
  Outcome<void> sync() override {
    synced = data;
    return {};
  }
  std::optional<std::string> load_record() override { return record; }
  Outcome<void> save_record(std::string_view text) override {
    record = std::string(text);
    return {};
  }
  void remove_record() override { record.reset(); }

  std::string truth, data, synced;
  std::optional<std::string> record;
  int wrong_writes = 0;
};

class TransferEngineTest : public ::testing::Test {
 protected:
  // Short ranges and a pause of 10 ms before the first retry keep the tests quick. Tests also use
  // the number of transfers to limit how much may be fetched twice.
  net::TransferSettings settings() const {
    return {.transfers = 4, .range_size = kRange, .first_retry_pause = 10ms};
  }
  // The path of a job is appended to this address, so f0.bin is requested as /a/f0.bin.
  std::vector<std::string> sources() const { return {server.url("/a/")}; }

  // The engine asks for the stop flag through a function, so raising it from a callback ends the
  // run.
  std::expected<void, TransferFailure> run(net::TransferEngine& engine,
                                           std::vector<net::TransferJob> jobs,
                                           const net::TransferEvents& events = {}) {
    return engine.run(jobs, budget, [this] { return stop.load(); }, events);
  }

  // The Range headers in order of arrival. Ranges run in parallel, so that order is not fixed and
  // callers sort or count them.
  std::vector<std::string> requested(std::string_view target) const {
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
      if (r.target == target) ranges.push_back(r.range);
    }
    return ranges;
  }

  TestServer server;
  net::RateBudget budget;
  std::atomic<bool> stop{false};
};

TEST_F(TransferEngineTest, FetchesSmallFilesWholeAndALargeOneInRangesFromTheRightPlaces) {
  std::vector<std::unique_ptr<MemoryTarget>> targets;
  std::vector<net::TransferJob> jobs;
  // A small file, an empty one, one of five full ranges and 17 bytes, another small one, and one
  // of exactly a range: the border between whole and split.
  const std::vector<std::size_t> sizes = {1000, 0, 5 * kRange + 17, 70'000, kRange};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    targets.push_back(std::make_unique<MemoryTarget>(pattern(sizes[i], i)));
    const std::string name = "f" + std::to_string(i) + ".bin";
    server.route("/a/" + name, {.body = targets[i]->truth, .ranges = true});
    // The job holds a bare pointer; `targets` owns the object, whose address stays the same when
    // the vector grows.
    jobs.push_back({.path = name, .size = sizes[i], .target = targets[i].get()});
  }
  std::map<std::size_t, std::uint64_t> received;
  std::vector<std::size_t> finished;
  net::TransferEngine engine(server.deployment(), sources(), settings());
  const auto done = run(engine, jobs,
                        {.received = [&](std::size_t j, std::uint64_t n) { received[j] += n; },
                         .finished =
                             [&](std::size_t j) {
                               finished.push_back(j);
                               // True accepts the finished file; false would refuse its bytes.
                               return true;
                             }});
  ASSERT_TRUE(done) << done.error().text;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(targets[i]->data, targets[i]->truth) << i;
    EXPECT_EQ(received[i], sizes[i]);
    EXPECT_FALSE(targets[i]->record) << "a finished file leaves no record";
  }
  // Files finish in no fixed order.
  std::ranges::sort(finished);
  EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(engine.bytes_fetched(), 1000 + 5 * kRange + 17 + 70'000 + kRange);
  // A file no larger than a range goes whole, without a Range header; a larger one in ranges.
  EXPECT_EQ(requested("/a/f4.bin"), (std::vector<std::string>{"-"}));
  auto ranges = requested("/a/f2.bin");
  std::ranges::sort(ranges);
  EXPECT_EQ(ranges.size(), 6u);
  // The last range starts at 5 * 131072 = 655360 and has 17 bytes; the end in a Range header is
  // included, so it is 655376.
  EXPECT_NE(std::ranges::find(ranges, "bytes=655360-655376"), ranges.end());
}

// Faults of one server while a large file is fetched in ranges: every case ends with the right
// file, and no wrong byte is ever written at an offset.
TEST_F(TransferEngineTest, RecoversFromFaultsWithoutWritingWrongBytes) {
  struct Case {
    std::string name;
    TestRoute route;
    bool whole_after;  // the file ends up fetched whole, without a range
  };
  const std::string truth = pattern(4 * kRange, 7);
  // The first two faults pass after two requests, so ranges go on. In the third case the server
  // ignores the Range header and sends the whole file with 200. In the fourth the 206 names byte 0
  // as its start whatever was asked, so the bytes can't be placed by it.
  const std::vector<Case> cases = {
      {"cut in the middle of a range",
       {.ranges = true, .fail_first = 2, .cut_after = 50'000},
       false},
      {"transient 503", {.ranges = true, .fail_first = 2, .fail_status = 503}, false},
      {"200 to a range request", {}, true},
      {"206 with another range", {.ranges = true, .range_first = 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case gives each its own path, so the logged requests and the count of
    // failed ones are not mixed between cases.
    const std::string path = "/a/" + std::to_string(&c - cases.data()) + ".bin";
    TestRoute route = c.route;
    route.body = truth;
    server.route(path, route);
    MemoryTarget target(truth);
    std::uint64_t received = 0, dropped = 0;
    net::TransferEngine engine(server.deployment(), sources(), settings());
    // substr(3) takes off "/a/", which the source address already ends with.
    const auto done =
        run(engine, {{.path = path.substr(3), .size = truth.size(), .target = &target}},
            {.received = [&](std::size_t, std::uint64_t n) { received += n; },
             .dropped = [&](std::size_t, std::uint64_t n) { dropped += n; }});
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(target.data, truth);
    EXPECT_EQ(target.wrong_writes, 0);
    // A piece fetched again is first reported as dropped; without that, the difference would
    // exceed the size of the file.
    EXPECT_EQ(received - dropped, truth.size()) << "progress counts every byte once";
    const auto ranges = requested(path);
    EXPECT_EQ(std::ranges::count(ranges, "-"), c.whole_after ? 1 : 0);
  }
}

TEST_F(TransferEngineTest, APersistent500FailsThatFileAfterItsRetriesWhileOthersRun) {
  // The other file's first pieces come at once, the rest over 8 s: it is still running when the
  // 500s end, however slow the build.
  const std::string good = pattern(3 * kRange, 1), bad = pattern(1000, 2);
  // A range of 128 KiB goes out as 8 pieces of 16 KiB with a second after each.
  server.route("/a/good.bin", {.body = good, .ranges = true, .chunk_delay_ms = 1000});
  server.route("/a/bad.bin", {.status = 500, .body = "boom"});
  MemoryTarget good_target(good), bad_target(bad);
  net::TransferEngine engine(server.deployment(), sources(), settings());
  const auto done = run(engine, {{.path = "good.bin", .size = good.size(), .target = &good_target},
                                 {.path = "bad.bin", .size = bad.size(), .target = &bad_target}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().stage, TransferFailure::Stage::request);
  // The index in the list of jobs passed to run: bad.bin is the second.
  EXPECT_EQ(done.error().job, 1u);
  EXPECT_EQ(done.error().status, 500);
  EXPECT_EQ(done.error().text,
            "le serveur a répondu 500 (erreur interne du serveur) : réessayez dans quelques minutes");
  // The rule: a first try and `retries` more.
  EXPECT_EQ(requested("/a/bad.bin").size(), 4u);
  // The other file stopped cleanly: what it wrote is right and recorded for the next run.
  EXPECT_EQ(good_target.wrong_writes, 0);
  ASSERT_TRUE(good_target.record);
  const auto kept = net::decode_range_record(*good_target.record, good.size(), "");
  ASSERT_TRUE(kept);
  for (const auto& r : kept->ranges()) {
    // Compared with the synced bytes, not the latest ones: a range may be recorded only once its
    // bytes would survive a kill.
    EXPECT_EQ(good_target.synced.substr(r.first, r.size()), good.substr(r.first, r.size()));
  }
}

TEST_F(TransferEngineTest, FailsOverFromADownSourceAndFromOneServingAWrongFile) {
  const std::string truth = pattern(2 * kRange + 5, 3);
  std::string wrong = truth;
  // One changed byte in each of the three ranges, the last of which has only 5 bytes. XOR with a
  // value other than 0 always changes the byte, and the size stays right, so only the check at the
  // end can notice.
  for (const std::size_t at : {std::size_t{9}, kRange + 9, 2 * kRange + 2}) wrong[at] ^= 0x55;
  server.route("/b/x.bin", {.body = wrong, .ranges = true});
  server.route("/c/x.bin", {.body = truth, .ranges = true});
  // Only the third source has y; the second answers that it is missing.
  server.route("/c/y.bin", {.body = "y"});
#ifdef _WIN32
  const std::string down = "https://localhost:1/";
#else
  const std::string down = "https://127.0.0.1:1/";
#endif
  MemoryTarget x(truth), y("y");
  std::uint64_t dropped = 0;
  // The order matters: the unreachable source comes first, then the wrong one, and the right one
  // last, so both faults are met on the way.
  net::TransferEngine engine(server.deployment(), {down, server.url("/b/"), server.url("/c/")},
                             settings());
  // The check of the content is in `finished`: returning false refuses the file, and the engine
  // takes its bytes back and turns to another source.
  const auto done =
      run(engine,
          {{.path = "x.bin", .size = truth.size(), .target = &x},
           {.path = "y.bin", .size = 1, .target = &y}},
          {.dropped = [&](std::size_t, std::uint64_t n) { dropped += n; },
           .finished = [&](std::size_t j) { return j == 1 ? y.data == "y" : x.data == truth; }});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(x.data, truth);
  EXPECT_EQ(y.data, "y");
  EXPECT_GT(dropped, 0u) << "the wrong file's bytes were taken back from the progress";
  // The wrong mirror is never asked for x again once its bytes were refused, and y (missing
  // there) went on to the next source.
  EXPECT_FALSE(requested("/c/x.bin").empty());
  EXPECT_EQ(requested("/c/y.bin").size(), 1u);
}

// The served file has the right length, so it passes the size check and is refused only by
// `finished`; with no other source left, the run fails.
TEST_F(TransferEngineTest, EverySourceWrongFailsWithWrongBytes) {
  server.route("/a/x.bin", {.body = "abc"});
  MemoryTarget x("abd");
  net::TransferEngine engine(server.deployment(), sources(), settings());
  const auto done = run(engine, {{.path = "x.bin", .size = 3, .target = &x}},
                        {.finished = [&](std::size_t) { return x.data == x.truth; }});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().stage, TransferFailure::Stage::wrong_bytes);
}

// A stop (the player's pause) ends the run cleanly; the next run fetches only what is missing.
// A kill keeps only what was synced and recorded before it; the bytes fetched twice are measured.
TEST_F(TransferEngineTest, ResumesAfterAPauseAndAfterAKillFromTheRecordedRanges) {
  const std::string truth = pattern(16 * kRange, 5);
  // Each range needs 8 pieces with 10 ms after each, so the stop comes while ranges are in flight.
  server.route("/a/big.bin", {.body = truth, .ranges = true, .chunk_delay_ms = 10});
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "kill" : "pause");
    MemoryTarget target(truth);
    stop = false;
    std::uint64_t at_kill = 0, received = 0;
    std::optional<MemoryTarget> left_by_kill;
    std::chrono::steady_clock::time_point raised{};
    net::TransferEngine engine(server.deployment(), sources(), settings());
    const auto first = run(engine, {{.path = "big.bin", .size = truth.size(), .target = &target}},
                           {.received = [&](std::size_t, std::uint64_t n) {
                             received += n;
                             // Acts once, when 6 ranges' worth of bytes has arrived; pieces that
                             // still come in after the flag is raised must not change what was
                             // noted.
                             if (received < 6 * kRange || stop) return;
                             at_kill = received;
                             // The copy is taken before the stop, because the engine may sync and
                             // record more while it ends cleanly, which a killed process could not
                             // do.
                             if (kill) left_by_kill = target;
                             stop = true;
                             raised = std::chrono::steady_clock::now();
                           }});
    const auto stopped_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - raised);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().stage, TransferFailure::Stage::stopped);
    if (!kill)
      std::printf("[ measure  ] stopped %lld ms after the flag\n",
                  static_cast<long long>(stopped_after.count()));
    EXPECT_EQ(first.error().text, "Téléchargement mis en pause");
    // Read before the second run, since bytes_fetched() counts one run only. For a kill, only what
    // had arrived by the time of the copy counts.
    const std::uint64_t first_fetched = kill ? at_kill : engine.bytes_fetched();
    if (kill) {
      // What the disk holds after a kill: the synced bytes and the record last saved.
      target.data = left_by_kill->synced;
      target.record = left_by_kill->record;
    }
    stop = false;
    std::uint64_t kept = 0;
    // No delay any more: the second run only has to complete.
    server.route("/a/big.bin", {.body = truth, .ranges = true});
    const auto second = run(engine, {{.path = "big.bin", .size = truth.size(), .target = &target}},
                            {.kept = [&](std::size_t, std::uint64_t n) { kept += n; }});
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(target.data, truth);
    EXPECT_EQ(target.wrong_writes, 0);
    EXPECT_EQ(kept + engine.bytes_fetched(), truth.size());
    // Both runs together less the size of the file. If 6 ranges had arrived and 3 were recorded,
    // the second run would fetch 13, and 6 + 13 - 16 = 3 ranges came twice.
    const std::uint64_t twice = first_fetched + engine.bytes_fetched() - truth.size();
    std::printf("[ measure  ] %s after %llu of %zu bytes: %llu bytes fetched twice\n",
                kill ? "kill" : "pause", static_cast<unsigned long long>(first_fetched),
                truth.size(), static_cast<unsigned long long>(twice));
    if (kill) {
      // At most the ranges that were in flight.
      EXPECT_LE(twice, settings().transfers * kRange);
    } else {
      EXPECT_EQ(twice, 0u);
    }
    // Slows the server again for the next pass of the loop.
    server.route("/a/big.bin", {.body = truth, .ranges = true, .chunk_delay_ms = 10});
  }
}

TEST_F(TransferEngineTest, ACapChangedDuringTheRunTakesEffectAndTheRunCompletes) {
  const std::string truth = pattern(4 * kRange, 9);
  server.route("/a/x.bin", {.body = truth, .ranges = true});
  MemoryTarget target(truth);
  // At 256 KiB per second the file of 512 KiB would take about two seconds. The cap is lifted from
  // within a callback once a quarter has arrived, so the budget must accept a change while the
  // engine is using it.
  budget.set_rate(256 * 1024);
  std::uint64_t received = 0;
  net::TransferEngine engine(server.deployment(), sources(), settings());
  const auto done = run(engine, {{.path = "x.bin", .size = truth.size(), .target = &target}},
                        {.received = [&](std::size_t, std::uint64_t n) {
                          received += n;
                          if (received >= kRange) budget.set_rate(0);
                        }});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(target.data, truth);
  EXPECT_EQ(budget.rate(), 0u);
}

TEST_F(TransferEngineTest, AFileOfAnotherSizeIsRefusedBeforeAnyByteIsWritten) {
  // 20 bytes where the job expects 5. The target starts as zeros, so any write would show in the
  // last check.
  server.route("/a/x.bin", {.body = "longer than expected"});
  MemoryTarget target("short");
  net::TransferEngine engine(server.deployment(), sources(), settings());
  const auto done = run(engine, {{.path = "x.bin", .size = 5, .target = &target}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().stage, TransferFailure::Stage::body);
  EXPECT_EQ(target.data, std::string(5, '\0'));
}

#ifndef _WIN32
// A temporary file on disk, with its record beside it written aside, flushed and renamed.
class DiskTarget final : public net::TransferTarget {
 public:
  // The file is opened without O_TRUNC, because the bytes of an earlier run must still be there
  // for the next one. path_ has to be declared before fd_, which is opened from it.
  explicit DiskTarget(std::filesystem::path path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDWR | O_CREAT, 0644)) {}
  ~DiskTarget() override { ::close(fd_); }

  Outcome<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    // pwrite takes its own offset, so ranges can arrive in any order without moving a shared
    // position. A short write counts as a failure.
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      return failure("pwrite");
    }
    return {};
  }
  Outcome<void> sync() override {
    if (::fsync(fd_) != 0) return failure("fsync");
    return {};
  }
  std::optional<std::string> load_record() override {
    std::ifstream in(record_path(), std::ios::binary);
    // No record file means nothing has been recorded yet, which is not an error.
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Outcome<void> save_record(std::string_view text) override {
    const auto aside = record_path().string() + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The order is open, write, flush, and then the rename below. A kill at any point leaves
    // either the old record or the new one, whole, which also lets another process read it
    // meanwhile.
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written || ::rename(aside.c_str(), record_path().c_str()) != 0) return failure("record");
    return {};
  }
  void remove_record() override { std::filesystem::remove(record_path()); }
  std::filesystem::path record_path() const { return path_.string() + ".ranges"; }

 private:
  std::filesystem::path path_;
  int fd_;
};

// A process killed in the middle of a split download, then a new run: the file converges, and
// what is fetched twice is at most the ranges that were in flight.
TEST_F(TransferEngineTest, AKilledProcessLeavesARecordThatTheNextRunTrusts) {
  const std::string truth = pattern(16 * kRange, 11);
  server.route("/a/big.bin", {.body = truth, .ranges = true, .chunk_delay_ms = 10});
  TempFolder folder("vl-kill");
  const auto file = folder.path() / "big.part";
  const auto counter = folder.path() / "received";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors: its copies of the fixture and the
  // folder would otherwise kill the parent's server and delete the files. Its stop function always
  // says no, so a kill can interrupt it at any point.
  if (child == 0) {
    DiskTarget target(file);
    const int count_fd = ::open(counter.c_str(), O_WRONLY | O_CREAT, 0644);
    std::uint64_t received = 0;
    net::TransferEngine engine(server.deployment(), sources(), settings());
    (void)engine.run(
        std::vector<net::TransferJob>{{.path = "big.bin", .size = truth.size(), .target = &target}},
        budget, [] { return false; }, {.received = [&](std::size_t, std::uint64_t n) {
          // The running total overwrites the same 8 bytes. What pwrite has handed to the kernel
          // outlives the killed process, so the parent can read the total without a flush.
          received += n;
          (void)::pwrite(count_fd, &received, sizeof received, 0);
        }});
    ::_exit(0);
  }
  // Killed once a few ranges are recorded, while others are in flight.
  DiskTarget probe(file);
  // Polls for at most 600 times 50 ms, 30 seconds, until the record holds at least 4 of the 16
  // ranges.
  for (int i = 0; i < 600; ++i) {
    const auto record = probe.load_record();
    const auto done = record ? net::decode_range_record(*record, truth.size(), "") : std::nullopt;
    if (done && done->bytes() >= 4 * kRange) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::uint64_t before_kill = 0;
  // 8 is the size of the counter the child writes.
  std::ifstream(counter, std::ios::binary).read(reinterpret_cast<char*>(&before_kill), 8);

  server.route("/a/big.bin", {.body = truth, .ranges = true});
  std::uint64_t kept = 0;
  net::TransferEngine engine(server.deployment(), sources(), settings());
  // The probe opened the same file and reads the same record, so it serves as the target of the
  // second run.
  const auto done = run(engine, {{.path = "big.bin", .size = truth.size(), .target = &probe}},
                        {.kept = [&](std::size_t, std::uint64_t n) { kept += n; }});
  ASSERT_TRUE(done) << done.error().text;
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // Compared as a truth value, so a failure does not print two files of 2 MiB.
  EXPECT_TRUE(content.str() == truth);
  // The kill came after 4 ranges were seen in the record, so at least those must be kept.
  EXPECT_GE(kept, 4 * kRange);
  const std::uint64_t twice = before_kill + engine.bytes_fetched() - truth.size();
  std::printf("[ measure  ] killed process after %llu of %zu bytes: %llu bytes fetched twice\n",
              static_cast<unsigned long long>(before_kill), truth.size(),
              static_cast<unsigned long long>(twice));
  EXPECT_LE(twice, settings().transfers * kRange);
}
#endif

}  // namespace
