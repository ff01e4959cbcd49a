#include "sync/list_download.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/path_text.hpp"
#include "platform/free_space.hpp"
#include "platform/system.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"
#include "shell/page_json.hpp"
#include "sync/chunk_index.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A clock that moves by `step` each time the download reads it.
struct SteppingClock {
  MonotonicTime now{};
  std::chrono::nanoseconds step{0};
  MonotonicClock function() {
    return [this] {
      now += step;
      return now;
    };
  }
};

struct Recorder : ProgressSink {
  const SteppingClock* clock = nullptr;
  std::vector<InstallProgress> events;
  std::vector<MonotonicTime> times;
  std::size_t refuse_at = 0;  // 1-based event to refuse; 0 never

  Outcome<void> emit(const InstallProgress& p) override {
    if (events.size() + 1 == refuse_at) return failure("Erreur émission progression: closed");
    events.push_back(p);
    if (clock) times.push_back(clock->now);
    return {};
  }
};

std::string content(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 977);
  return s;
}

[[maybe_unused]] std::string os_error(int code) {
  return platform::error_text(std::error_code(code, std::system_category()));
}

DownloadItem item(std::string_view path, std::uint64_t size) {
  return {*normalise_manifest_path(path), size};
}

class ListDownloadTest : public ::testing::Test {
 protected:
  Outcome<void> run(const std::vector<DownloadItem>& items) {
    return download_list(deployment, folder.path(), items, recorder,
                         {.clock = clock.function(), .transfer = quick});
  }
  // Serves `body` for the item's path and returns the item.
  DownloadItem serve(const std::string& path, const std::string& body) {
    std::string target = "/repo/client/" + path;
    for (std::size_t at; (at = target.find(' ')) != std::string::npos;)
      target.replace(at, 1, "%20");
    server.route(target, {.body = body});
    return item(path, body.size());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  TestServer server;
  TempFolder folder{"vl-launcher"};
  Deployment deployment = server.deployment();
  // Tries again after 10 ms, not a second.
  net::TransferSettings quick{.transfers = 4, .first_retry_pause = 10ms};
  SteppingClock clock;
  Recorder recorder = recording(clock);

  static Recorder recording(const SteppingClock& c) {
    Recorder r;
    r.clock = &c;
    return r;
  }
};

TEST_F(ListDownloadTest, InstallsEveryFileWithSeveralTransfersAtOnce) {
  const std::string patch = content(300'000, 'a'), exe = content(1'000, 'b');
  const std::vector<DownloadItem> items = {serve("Data/My Patch.MPQ", patch), serve("Wow.exe", exe),
                                           serve("Interface/AddOns/empty.txt", "")};
  ASSERT_EQ(run(items), Outcome<void>());

  EXPECT_TRUE(folder.read("Data/My Patch.MPQ") == patch);
  EXPECT_TRUE(folder.read("Wow.exe") == exe);
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "Interface/AddOns/empty.txt"));
  for (const char* left : {"Data/My Patch.part", "Data/My Patch.part.ranges", "Wow.part"}) {
    EXPECT_FALSE(fs::exists(folder.path() / left)) << left;
  }
  auto asked = targets();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/repo/client/Data/My%20Patch.MPQ",
                                             "/repo/client/Interface/AddOns/empty.txt",
                                             "/repo/client/Wow.exe"}));

  // The clock never moves, so only finished files report, in whatever order they finish.
  ASSERT_EQ(recorder.events.size(), 3u);
  const auto& last = recorder.events.back();
  EXPECT_EQ(last.percent, 100);
  EXPECT_EQ(last.file_percent, 100);
  EXPECT_EQ(last.total, 3u);
  EXPECT_EQ(last.speed, "0 B/s");
  EXPECT_EQ(last.eta, "ETA: --");
}

TEST_F(ListDownloadTest, CompleteClientDownloadsNothingAndReportsEachFile) {
  folder.write("Data/a.MPQ", "12345");
  folder.write("Data/b.MPQ", "other");  // same size, other content: still in place
  folder.write("Wow.exe", "");
  const std::vector<DownloadItem> items = {item("Data/a.MPQ", 5), item("Data/b.MPQ", 5),
                                           item("Wow.exe", 0)};
  clock.step = 1s;
  ASSERT_EQ(run(items), Outcome<void>());
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(recorder.events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.events[i].file_percent, 100);
    EXPECT_EQ(recorder.events[i].current, i + 1);
    EXPECT_EQ(recorder.events[i].current_file, items[i].path.text());
  }
  EXPECT_EQ(recorder.events[0].percent, 50);
  EXPECT_EQ(recorder.events[2].percent, 100);
  EXPECT_EQ(folder.read("Data/b.MPQ"), "other");
}

TEST_F(ListDownloadTest, EmptyListSucceedsWithoutAnything) {
  deployment.server_url = "not a url";
  ASSERT_EQ(run({}), Outcome<void>());
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ListDownloadTest, AddressFailuresComeBeforeAnyRequest) {
  const auto escaping = run({item("Data/%2e%2e/%2e%2e/x.MPQ", 1)});
  ASSERT_FALSE(escaping);
  EXPECT_TRUE(escaping.error().starts_with("URL fichier invalide (Data/%2e%2e/%2e%2e/x.MPQ): "))
      << escaping.error();

  deployment.server_url = "https://[broken";
  const auto broken = run({item("Wow.exe", 1)});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("URL de base invalide: ")) << broken.error();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ListDownloadTest, WrongByteCountLeavesTheDestinationAndTheTemporaryFile) {
  for (const int delta : {-1, +1}) {
    const std::string body = content(static_cast<std::size_t>(1'000 + delta), 'c');
    server.route("/repo/client/Data/x.MPQ", {.body = body});
    folder.write("Data/x.MPQ", "old");
    EXPECT_EQ(run({item("Data/x.MPQ", 1'000)}),
              failure("Taille incohérente pour Data/x.MPQ (attendu 1000, reçu " +
                      std::to_string(body.size()) + ")"));
    EXPECT_EQ(folder.read("Data/x.MPQ"), "old");
    // The announced length already tells: no byte of another file reaches the disk.
    EXPECT_FALSE(fs::exists(folder.path() / "Data/x.part")) << delta;
  }
}

TEST_F(ListDownloadTest, NotFoundStopsTheListAtThatFile) {
  std::vector<DownloadItem> items = {serve("Data/a.MPQ", "aaa"), serve("Data/b.MPQ", "bbbb")};
  items.push_back(item("Data/c.MPQ", 3));
  EXPECT_EQ(
      run(items),
      failure(
          "Téléchargement échoué (Data/c.MPQ): le serveur a répondu 404 (fichier introuvable)"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/c.part"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/c.MPQ"));
  // Not found is not worth asking again.
  const auto asked = targets();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/repo/client/Data/c.MPQ"), 1);
}

TEST_F(ListDownloadTest, OnlyA200OrA206ToARangeRequestIsAFile) {
  // Each answer carries exactly the bytes the manifest announces, so only its status tells.
  struct Case {
    int status;
    std::string body;
  } cases[] = {{204, ""}, {206, "abc"}, {203, "abc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(folder.path() / "Data");
    server.route("/repo/client/Data/a.MPQ", {.status = c.status, .body = c.body});
    const auto done = run({item("Data/a.MPQ", c.body.size())});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Téléchargement échoué (Data/a.MPQ): le serveur a répondu " +
                                         std::to_string(c.status)))
        << done.error();
    EXPECT_FALSE(fs::exists(folder.path() / "Data/a.MPQ"));
  }
}

TEST_F(ListDownloadTest, BrokenTransfersFailAsNetworkReads) {
  deployment.limits.read = 300ms;
  server.route("/repo/client/Data/stall.MPQ", {.body = "abcdef", .stall_after = 4});
  // A stall is tried again three times before it fails the list.
  EXPECT_EQ(run({item("Data/stall.MPQ", 6)}),
            failure("Lecture réseau échouée (Data/stall.MPQ): délai dépassé, aucune donnée "
                    "reçue pendant 300 ms : vérifiez votre connexion puis réessayez"));
  EXPECT_EQ(folder.read("Data/stall.part"), "abcd");
  EXPECT_FALSE(fs::exists(folder.path() / "Data/stall.MPQ"));

  server.route("/repo/client/Data/cut.MPQ", {.body = "abc", .content_length = 6});
  const auto cut = run({item("Data/cut.MPQ", 6)});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Lecture réseau échouée (Data/cut.MPQ): ")) << cut.error();
}

TEST_F(ListDownloadTest, FollowsRedirectsAndRefillsAStaleTemporaryFile) {
  const std::string body = content(5'000, 'r');
  server.route("/repo/client/Data/x.MPQ", {.status = 302, .location = "/mirror/x"});
  server.route("/mirror/x", {.body = body});
  folder.write("Data/x.part", content(9'000, 's'));
  ASSERT_EQ(run({item("Data/x.MPQ", body.size())}), Outcome<void>());
  EXPECT_TRUE(folder.read("Data/x.MPQ") == body);
  EXPECT_FALSE(fs::exists(folder.path() / "Data/x.part"));
}

TEST(DownloadTemporaryPath, ReplacesTheExtensionOfTheLastComponent) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/l/Data/patch.MPQ", "/l/Data/patch.part"},
      {"/l/Data/x.txt", "/l/Data/x.part"},
      {"/l/Wow.exe", "/l/Wow.part"},
      {"/l/Wow", "/l/Wow.part"},
      {"/l/a.b.c", "/l/a.b.part"},
      {"/l/.cfg", "/l/.cfg.part"},
      {"/l/x.", "/l/x.part"},
      {"/l/d.ir/file", "/l/d.ir/file.part"},
  };
  for (const auto& [destination, temporary] : cases) {
    EXPECT_EQ(download_temporary_path(destination), temporary) << destination;
  }
}

// A client may hold files whose names the temporary-file rule produces; none may be overwritten,
// and none may be written under its final name before it is complete.
TEST_F(ListDownloadTest, TemporaryFilesAvoidTheNamesOfClientFiles) {
  const std::string part = content(3'000, 'p'), text = content(2'000, 't');
  std::vector<DownloadItem> items = {
      serve("Data/x.part", part),  serve("Data/x.txt", text),
      serve("Data/Y.PART", "y"),   serve("Data/y.MPQ", "yy"),
      serve("Data/z.part.ranges", "record-like"), serve("Data/z.MPQ", "zz")};
  // Data/z.MPQ and Data/z.part.ranges would both stream through Data/z.part.part, and
  // Data/x.txt would take the temporary name of Data/x.part.
  items.push_back(serve("Data/x.part.part", "pp"));
  ASSERT_EQ(run(items), Outcome<void>());
  EXPECT_EQ(folder.read("Data/x.part.part"), "pp");
  EXPECT_TRUE(folder.read("Data/x.part") == part);
  EXPECT_TRUE(folder.read("Data/x.txt") == text);
  EXPECT_EQ(folder.read("Data/Y.PART"), "y");
  EXPECT_EQ(folder.read("Data/y.MPQ"), "yy");
  EXPECT_EQ(folder.read("Data/z.part.ranges"), "record-like");
  EXPECT_EQ(folder.read("Data/z.MPQ"), "zz");

  // The self-named entry streams beside its final name, which a failure leaves untouched.
  server.route("/repo/client/Data/cut.part", {.body = "court"});  // 5 bytes where 9 are listed
  EXPECT_EQ(run({item("Data/cut.part", 9)}),
            failure("Taille incohérente pour Data/cut.part (attendu 9, reçu 5)"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/cut.part"));

  const NormalisedPath others[] = {*normalise_manifest_path("Data/kept.part")};
  folder.write("Data/kept.part", "installé");
  const std::vector<DownloadItem> kept_list = {serve("Data/kept.MPQ", "k")};
  ASSERT_EQ(download_list(deployment, folder.path(), kept_list, recorder,
                          {.clock = clock.function(), .other_client_files = others}),
            Outcome<void>());
  EXPECT_EQ(folder.read("Data/kept.MPQ"), "k");
  EXPECT_EQ(folder.read("Data/kept.part"), "installé");
  EXPECT_FALSE(fs::exists(folder.path() / "Data/kept.part.part"));
}

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST_F(ListDownloadTest, DestinationThatCannotBeReplacedFailsTheRename) {
  const auto item = serve("Data/x.MPQ", "new");
  folder.write("Data/x.MPQ/keep", "k");
  EXPECT_EQ(run({item}),
            failure("Renommage fichier temporaire échoué (Data/x.MPQ): " + os_error(EISDIR)));
  EXPECT_EQ(folder.read("Data/x.part"), "new");
}
#endif

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST_F(ListDownloadTest, LocalFailuresNameTheirStep) {
  const auto item = serve("Data/sub/x.MPQ", "x");
  folder.write("Data/sub/x.part/keep", "k");
  EXPECT_EQ(run({item}),
            failure("Création fichier temporaire échouée (Data/sub/x.MPQ): " + os_error(EISDIR)));

  folder.write("Blocked", "a file where a folder should be");
  const auto blocked = run({serve("Blocked/x.MPQ", "x")});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Création dossier échouée pour " +
                                          path_text(folder.path() / "Blocked") + ": "))
      << blocked.error();
}
#endif

// A file size limit of the process stands in for a full disk: POSIX only.
#ifndef _WIN32
TEST_F(ListDownloadTest, FullDiskFailsTheWrite) {
  // A file size limit in a child process stands in for a full disk.
  const auto item = serve("Data/big.MPQ", content(200'000, 'f'));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65'536, 65'536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = run({item});
    const std::string text = r ? "success" : r.error();
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "Écriture disque échouée (Data/big.MPQ): " + os_error(EFBIG));
  EXPECT_EQ(fs::file_size(folder.path() / "Data/big.part"), 65'536u);
}
#endif

TEST_F(ListDownloadTest, PacesEventsAcrossAllTransfers) {
  const std::string big = content(4'000'000, 'p'), other = content(3'000'000, 'q');
  server.route("/repo/client/Data/big.MPQ", {.body = big, .ranges = true});
  const std::vector<DownloadItem> items = {item("Data/big.MPQ", big.size()),
                                           serve("Data/other.MPQ", other), serve("Wow.exe", "w")};
  quick.range_size = 1'000'000;  // the big file comes in four ranges at once with the others
  clock.step = 70ms;
  ASSERT_EQ(run(items), Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == big);

  const auto& events = recorder.events;
  ASSERT_GT(events.size(), 4u);  // some while bytes flow, one per finished file
  // Only a finished file reports without waiting for the pace, and the bar never moves back.
  int unpaced = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (recorder.times[i] - recorder.times[i - 1] < 200ms) ++unpaced;
    EXPECT_LE(events[i - 1].percent, events[i].percent) << "event " << i;
    // Files are named in list order, whichever transfer brings bytes first.
    EXPECT_LE(events[i - 1].current, events[i].current) << "event " << i;
  }
  EXPECT_LE(unpaced, 3);
  EXPECT_EQ(events.back().percent, 100);
  EXPECT_EQ(events.back().eta, "ETA: --");
}

TEST_F(ListDownloadTest, RefusedEmissionStopsTheList) {
  const std::vector<DownloadItem> items = {serve("a.txt", "a"), serve("b.txt", "b")};
  recorder.refuse_at = 2;
  EXPECT_EQ(run(items), failure("Erreur émission progression: closed"));
  EXPECT_LE(targets().size(), 2u);
}

}  // namespace

namespace {

DownloadItem with_digest(DownloadItem item, std::string_view body) {
  item.digest = crypto::sha256(body);
  return item;
}

TEST_F(ListDownloadTest, SignedDigestsAcceptTheRightBytesAndRemoveWrongOnes) {
  const std::string good = content(300'000, 'g');
  std::string corrupted = good;
  corrupted[123'456] ^= 1;  // same size, one bit off
  const auto wanted = with_digest(serve("Data/a.MPQ", good), good);
  ASSERT_EQ(run({wanted}), Outcome<void>());
  EXPECT_TRUE(folder.read("Data/a.MPQ") == good);

  folder.write("Wow.exe", "old game");
  server.route("/repo/client/Wow.exe", {.body = corrupted});
  const auto bad = with_digest(item("Wow.exe", good.size()), good);
  EXPECT_EQ(run({bad}),
            failure("Empreinte SHA-256 incorrecte pour Wow.exe: le fichier reçu n'est pas celui du "
                    "manifest signé, il est refusé"));
  EXPECT_EQ(folder.read("Wow.exe"), "old game");
  EXPECT_FALSE(fs::exists(folder.path() / "Wow.part"));

  // An empty file has a digest too.
  server.route("/repo/client/empty.txt", {.body = ""});
  EXPECT_EQ(run({with_digest(item("empty.txt", 0), "")}), Outcome<void>());
}

TEST_F(ListDownloadTest, ABodyStopsAsSoonAsItPassesItsSize) {
  // Endless, no length announced: the disk never receives more than the manifest size.
  server.route("/repo/client/Data/endless.MPQ", {.body = content(70'000, 'e'), .endless = true});
  const auto endless = run({item("Data/endless.MPQ", 100'000)});
  ASSERT_FALSE(endless);
  EXPECT_TRUE(
      endless.error().starts_with("Taille incohérente pour Data/endless.MPQ (attendu "
                                  "100000, reçu "))
      << endless.error();
  EXPECT_LE(fs::file_size(folder.path() / "Data/endless.part"), 100'000u);
  EXPECT_FALSE(fs::exists(folder.path() / "Data/endless.MPQ"));
}

}  // namespace

namespace {

// Downloads continued from what a stopped run, or an earlier launcher, left.
class ResumeTest : public ListDownloadTest {
 protected:
  static constexpr std::size_t kSize = 1'500'000;
  const std::string whole = content(kSize, 'w');
  const DownloadItem big = with_digest(item("Data/big.MPQ", kSize), whole);

  std::vector<std::string> ranges_since(std::size_t first) const {
    std::vector<std::string> out;
    const auto all = server.requests();
    for (std::size_t i = first; i < all.size(); ++i) out.push_back(all[i].range);
    return out;
  }
  // The percentages never go back and start at least at `floor_bytes`.
  void expect_steady_progress(std::uint64_t floor_bytes) {
    ASSERT_FALSE(recorder.events.empty());
    std::uint8_t last = 0;
    for (const auto& event : recorder.events) {
      EXPECT_GE(event.percent, floor_bytes * 100 / kSize);
      EXPECT_GE(event.percent, last);
      last = event.percent;
    }
    EXPECT_EQ(last, 100);
  }
};

// An earlier launcher left a temporary file without a record: with a digest to check the result,
// it is continued from its length when the server answers that range, else fetched whole.
TEST_F(ResumeTest, ALeftoverWithoutRecordContinuesFromItsLengthOrStartsOver) {
  struct Case {
    const char* name;
    TestRoute route;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"206 from the length present", {.ranges = true}, {"bytes=600000-1499999"}},
      {"200: the range is ignored", {}, {"bytes=600000-1499999", "-"}},
      {"206 from another byte", {.ranges = true, .range_first = 0}, {"bytes=600000-1499999", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    folder.write("Data/big.part", whole.substr(0, 600'000));
    TestRoute route = c.route;
    route.body = whole;
    server.route("/repo/client/Data/big.MPQ", route);
    recorder.events.clear();
    const std::size_t before = server.requests().size();
    clock.step = 250ms;  // every piece reports
    ASSERT_EQ(run({big}), Outcome<void>());
    clock.step = 0ms;
    EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
    EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part"));
    EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part.ranges"));
    EXPECT_EQ(ranges_since(before), c.asked);
    // The bytes already present count as done from the first event on.
    expect_steady_progress(600'000);
  }
}

TEST_F(ResumeTest, ADamagedLeftoverIsDeletedAndNamedThenTheFileStartsOver) {
  // What an earlier run left does not belong to this file: the continued file fails its digest.
  folder.write("Data/big.part", content(500'000, 'x'));
  server.route("/repo/client/Data/big.MPQ", {.body = whole, .ranges = true});
  EXPECT_EQ(run({big}),
            failure("Empreinte SHA-256 incorrecte pour Data/big.MPQ: le fichier reçu n'est pas "
                    "celui du manifest signé, il est refusé"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part.ranges"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/big.MPQ"));

  ASSERT_EQ(run({big}), Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
  EXPECT_EQ(ranges_since(0), (std::vector<std::string>{"bytes=500000-1499999", "-"}));
}

TEST_F(ResumeTest, WithoutADigestOrWithAnUnfitLeftoverTheFileStartsOver) {
  struct Case {
    const char* name;
    bool signed_digest;
    std::size_t leftover;
    bool empty_record = false;
  };
  const Case cases[] = {
      {"no digest to prove the bytes", false, 600'000},
      {"leftover as long as the file", true, kSize},
      {"empty leftover", true, 0},
      // A file killed before its first range was done: bytes at its end, holes before them.
      {"a record naming no range", true, 600'000, true},
  };
  server.route("/repo/client/Data/big.MPQ", {.body = whole, .ranges = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    folder.write("Data/big.part", whole.substr(0, c.leftover));
    if (c.empty_record) {
      folder.write("Data/big.part.ranges",
                   net::encode_range_record(kSize, crypto::to_hex(*big.digest), {}));
    }
    const std::size_t before = server.requests().size();
    DownloadItem plain = big;
    if (!c.signed_digest) plain.digest.reset();
    ASSERT_EQ(run({plain}), Outcome<void>());
    EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
    EXPECT_EQ(ranges_since(before), std::vector<std::string>{"-"});
  }
}

// What can go wrong while several transfers run, each with what the player is left with.
class DownloadFaults : public ResumeTest {
 protected:
  DownloadFaults() { quick.range_size = 256 * 1024; }  // the big file comes in six ranges

  // Bytes asked of `target` since request `first`: its ranges, or the whole file of
  // `whole_size` bytes for a request without one.
  std::uint64_t bytes_asked_since(std::size_t first, std::string_view target,
                                  std::uint64_t whole_size = kSize) const {
    std::uint64_t total = 0;
    const auto all = server.requests();
    for (std::size_t i = first; i < all.size(); ++i) {
      if (all[i].target != target) continue;
      unsigned long long a = 0, b = 0;
      if (std::sscanf(all[i].range.c_str(), "bytes=%llu-%llu", &a, &b) == 2) total += b - a + 1;
      else total += whole_size;
    }
    return total;
  }
  DownloadControl control;
};

TEST_F(DownloadFaults, TransientFailuresAreTriedAgainAndLastingOnesStopEveryTransfer) {
  const std::string small = content(40'000, 's');
  struct Case {
    const char* name;
    TestRoute big_route;
    std::optional<std::string> failure_text;
  };
  const Case cases[] = {
      {"one 500, then the file", {.ranges = true, .fail_first = 1, .fail_status = 500}, {}},
      {"a connection cut in the middle of a range",
       {.ranges = true, .fail_first = 2, .cut_after = 100'000},
       {}},
      {"a 200 to every range request", {}, {}},
      {"a 206 with another range than asked", {.ranges = true, .range_first = 0}, {}},
      {"a lasting 500",
       {.ranges = true, .fail_first = 1'000, .fail_status = 500},
       "Téléchargement échoué (Data/big.MPQ): le serveur a répondu 500 (erreur interne du "
       "serveur)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    server.clear_routes();
    TestRoute big_route = c.big_route;
    big_route.body = whole;
    server.route("/repo/client/Data/big.MPQ", big_route);
    const std::vector<DownloadItem> items = {big, serve("Data/small.MPQ", small)};
    const auto done = run(items);
    if (!c.failure_text) {
      ASSERT_EQ(done, Outcome<void>());
      EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
      EXPECT_TRUE(folder.read("Data/small.MPQ") == small);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(*c.failure_text)) << done.error();
    EXPECT_FALSE(fs::exists(folder.path() / "Data/big.MPQ"));
  }
}

TEST_F(DownloadFaults, MirrorsTakeOverFromASourceThatCannotServeAndFromWrongBytes) {
  // The server has lost the file; the first mirror cannot be reached, the second serves other
  // bytes of the same size, the third the right ones.
  deployment.mirror_urls = {"https://127.0.0.1:1", server.url("/wrong"), server.url("/right")};
  std::string wrong = whole;
  wrong[700'000] ^= 1;
  server.route("/repo/client/Data/big.MPQ", {.status = 404});
  server.route("/wrong/repo/client/Data/big.MPQ", {.body = wrong, .ranges = true});
  server.route("/right/repo/client/Data/big.MPQ", {.body = whole, .ranges = true});
  ASSERT_EQ(run({big}), Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);

  // Without the right mirror, the wrong bytes are named and removed.
  fs::remove_all(folder.path() / "Data");
  deployment.mirror_urls.pop_back();
  EXPECT_EQ(run({big}),
            failure("Empreinte SHA-256 incorrecte pour Data/big.MPQ: le fichier reçu n'est pas "
                    "celui du manifest signé, il est refusé"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part"));
}

TEST_F(DownloadFaults, APauseKeepsTheRangesReceivedAndTheNextRunFetchesOnlyTheRest) {
  server.route("/repo/client/Data/big.MPQ",
               {.body = whole, .ranges = true, .chunk_delay_ms = 5});
  struct Pausing : ProgressSink {
    DownloadControl& control;
    std::uint64_t at;
    explicit Pausing(DownloadControl& c, std::uint64_t a) : control(c), at(a) {}
    Outcome<void> emit(const InstallProgress& p) override {
      if (p.bytes_done >= at) (void)control.request_pause();
      return {};
    }
  } pausing(control, 500'000);
  clock.step = 250ms;
  const auto paused = download_list(deployment, folder.path(), std::vector<DownloadItem>{big},
                                    pausing,
                                    {.clock = clock.function(), .control = &control,
                                     .transfer = quick});
  EXPECT_EQ(paused, failure("Téléchargement mis en pause"));
  EXPECT_FALSE(control.pause_requested());  // a pause holds for the download it stopped
  EXPECT_FALSE(control.request_pause());    // none runs now
  EXPECT_TRUE(fs::exists(folder.path() / "Data/big.part.ranges"));
  const std::uint64_t first_run = bytes_asked_since(0, "/repo/client/Data/big.MPQ");

  // The next run (a new launcher as well: all it needs is on disk) asks only for what is missing.
  const std::size_t before = server.requests().size();
  recorder.events.clear();
  ASSERT_EQ(download_list(deployment, folder.path(), std::vector<DownloadItem>{big}, recorder,
                          {.clock = clock.function(), .control = &control, .transfer = quick}),
            Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
  EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part.ranges"));
  const std::uint64_t second_run = bytes_asked_since(before, "/repo/client/Data/big.MPQ");
  EXPECT_LT(second_run, kSize);
  // Ranges in flight at the pause keep what they wrote: at most the unwritten tails come twice.
  EXPECT_LE(first_run + second_run, kSize + 6 * quick.range_size);
  EXPECT_GE(recorder.events.front().bytes_done, 500'000u / 2);
}

TEST_F(DownloadFaults, ACapChangedDuringTheDownloadTakesEffect) {
  // At 2 000 bytes a second the file would take a quarter of an hour: the download finishes
  // only because the cap is lifted while it runs.
  server.route("/repo/client/Data/big.MPQ", {.body = whole, .ranges = true});
  control.budget().set_rate(2'000);
  struct Lifting : ProgressSink {
    DownloadControl& control;
    explicit Lifting(DownloadControl& c) : control(c) {}
    Outcome<void> emit(const InstallProgress&) override {
      control.budget().set_rate(0);
      return {};
    }
  } lifting(control);
  clock.step = 250ms;
  ASSERT_EQ(download_list(deployment, folder.path(), std::vector<DownloadItem>{big}, lifting,
                          {.clock = clock.function(), .control = &control, .transfer = quick}),
            Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
}

TEST_F(DownloadFaults, TooLittleDiskSpaceFailsBeforeTheFirstByte) {
  const auto free = platform::free_space(folder.path());
  ASSERT_TRUE(free) << free.error();
  const DownloadItem huge = item("Data/huge.MPQ", *free + (1ull << 40));
  const auto done = run({huge});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Espace disque insuffisant : ")) << done.error();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(folder.path() / "Data/huge.part"));
}

}  // namespace

namespace {

std::string index_file_of(const std::string& bytes) {
  auto index = chunks::index_stream([&, at = std::size_t{0}](std::span<char> buffer) mutable {
    const std::size_t n = std::min(buffer.size(), bytes.size() - at);
    std::memcpy(buffer.data(), bytes.data() + at, n);
    at += n;
    return Outcome<std::size_t>(n);
  });
  return chunks::encode_index(*index);
}

// Updates of a large file from the older copy on disk, through the file's signed chunk index.
class DeltaUpdate : public DownloadFaults {
 protected:
  static constexpr std::size_t kOld = 3'000'000;
  const std::string old_copy = random_bytes(kOld, 7);
  const std::string target = "/repo/client/Data/big.MPQ";

  // Publishes `bytes` with `index` (its own when empty) and gives the item a signed manifest
  // would give (to be replaced even when the file on disk has its size: its hash changed).
  DownloadItem publish(const std::string& bytes, std::string index = {}) {
    if (index.empty()) index = index_file_of(bytes);
    server.route(target, file_route({.ranges = true}, bytes));
    server.route(target + ".chunks", {.body = index});
    auto wanted = with_digest(item("Data/big.MPQ", bytes.size()), bytes);
    wanted.chunks = DownloadItem::ChunkIndexRef{crypto::sha256(index), index.size()};
    wanted.replace = true;
    return wanted;
  }
  // `route` serving `bytes` from a file: the test server reads its routes at every request, and
  // a large body inside them would make each request slow.
  TestRoute file_route(TestRoute route, const std::string& bytes) {
    route.body_file = served.write("file-" + std::to_string(++files_served), bytes);
    return route;
  }
  TempFolder served{"vl-served"};
  int files_served = 0;

  std::size_t index_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target + ".chunks" ? 1 : 0;
    return n;
  }
};

TEST_F(DeltaUpdate, AnOlderCopyCostsOnlyTheChunksThatChanged) {
  std::string patched = old_copy;
  for (std::size_t i = 0; i < 5'000; ++i) patched[1'000'000 + i] ^= 0x5a;
  const std::string inserted = old_copy.substr(0, 2'000'000) + random_bytes(40'000, 8) +
                               old_copy.substr(2'000'000) + random_bytes(100'000, 9);
  std::string damaged = old_copy;  // a repair: same size, a few bytes off
  damaged[10] ^= 1;
  damaged[2'500'000] ^= 1;
  struct Case {
    const char* name;
    std::string on_disk;
    std::string published;
    std::uint64_t changed;
  };
  for (const auto& c : {Case{"bytes changed in place", old_copy, patched, 5'000},
                        Case{"bytes inserted and appended", old_copy, inserted, 140'000},
                        Case{"a damaged file repaired", damaged, old_copy, 2}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    folder.write("Data/big.MPQ", c.on_disk);
    server.clear_routes();
    const auto wanted = publish(c.published);
    const std::size_t before = server.requests().size();
    recorder.events.clear();
    ASSERT_EQ(run({wanted}), Outcome<void>());
    EXPECT_TRUE(folder.read("Data/big.MPQ") == c.published);
    EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part"));
    EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part.ranges"));
    // The chunks around each change, at most one of the largest on either side.
    const std::uint64_t fetched = bytes_asked_since(before, target, c.published.size());
    EXPECT_GT(fetched, 0u);
    EXPECT_LE(fetched, c.changed + 4 * chunks::max_chunk) << fetched;
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.back().percent, 100);
  }
}

TEST_F(DeltaUpdate, APauseDuringTheCopyKeepsWhatWasCopied) {
  std::string published = old_copy;
  for (std::size_t i = 0; i < 5'000; ++i) published[2'000'000 + i] ^= 0x5a;
  folder.write("Data/big.MPQ", old_copy);
  const auto wanted = publish(published);
  struct Pausing : ProgressSink {
    DownloadControl& control;
    explicit Pausing(DownloadControl& c) : control(c) {}
    Outcome<void> emit(const InstallProgress&) override {
      (void)control.request_pause();
      return {};
    }
  } pausing(control);
  clock.step = 250ms;  // every chunk copied is due for a report, which asks for the pause
  const std::size_t before = server.requests().size();
  EXPECT_EQ(download_list(deployment, folder.path(), std::vector<DownloadItem>{wanted}, pausing,
                          {.clock = clock.function(), .control = &control, .transfer = quick}),
            failure("Téléchargement mis en pause"));
  EXPECT_EQ(bytes_asked_since(before, target, published.size()), 0u);
  EXPECT_TRUE(folder.read("Data/big.MPQ") == old_copy);
  EXPECT_TRUE(fs::exists(folder.path() / "Data/big.part.ranges"));

  // The next run copies the rest and fetches only the changed chunks.
  ASSERT_EQ(download_list(deployment, folder.path(), std::vector<DownloadItem>{wanted}, recorder,
                          {.clock = clock.function(), .control = &control, .transfer = quick}),
            Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == published);
  EXPECT_LE(bytes_asked_since(before, target, published.size()), 5'000 + 4 * chunks::max_chunk);
}

TEST_F(DeltaUpdate, OnAnyDoubtTheFileComesWholeAndRight) {
  std::string published = old_copy;
  for (std::size_t i = 0; i < 5'000; ++i) published[1'000'000 + i] ^= 0x5a;
  const std::string index = index_file_of(published);
  std::string tampered = index;
  tampered[tampered.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    TestRoute file_route;
    TestRoute index_route;
    // Signed as the index of the published file, but the index of the older copy: every chunk
    // is copied, and the result is not the signed file.
    bool index_of_the_older_copy = false;
  };
  const Case cases[] = {
      {"no older copy", std::nullopt, {.ranges = true}, {.body = index}},
      {"an older copy that shares nothing", random_bytes(kOld, 11), {.ranges = true},
       {.body = index}},
      {"no index on the server", old_copy, {.ranges = true}, {.status = 404}},
      {"an index that is not the signed one", old_copy, {.ranges = true}, {.body = tampered}},
      {"a server that ignores ranges", old_copy, {}, {.body = index}},
      {"an index that does not make the signed file", old_copy, {.ranges = true}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    if (c.on_disk) folder.write("Data/big.MPQ", *c.on_disk);
    server.clear_routes();
    auto wanted = publish(published, c.index_of_the_older_copy ? index_file_of(old_copy) : index);
    server.route(target, file_route(c.file_route, published));
    if (!c.index_of_the_older_copy) server.route(target + ".chunks", c.index_route);
    const std::size_t before = server.requests().size();
    ASSERT_EQ(run({wanted}), Outcome<void>());
    EXPECT_TRUE(folder.read("Data/big.MPQ") == published);
    EXPECT_GE(bytes_asked_since(before, target, published.size()), published.size());
  }
  // Once for each case with an older copy: without one no index is asked for.
  EXPECT_EQ(index_requests(), 5u);
}

}  // namespace
