#include "sync/list_download.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "core/path_text.hpp"
#include "platform/system.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"
#include "shell/page_json.hpp"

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
    return download_list(deployment, folder.path(), items, recorder, clock.function());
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
  SteppingClock clock;
  Recorder recorder = recording(clock);

  static Recorder recording(const SteppingClock& c) {
    Recorder r;
    r.clock = &c;
    return r;
  }
};

TEST_F(ListDownloadTest, InstallsEveryFileOverOneConnection) {
  const std::string patch = content(300'000, 'a'), exe = content(1'000, 'b');
  const std::vector<DownloadItem> items = {serve("Data/My Patch.MPQ", patch), serve("Wow.exe", exe),
                                           serve("Interface/AddOns/empty.txt", "")};
  ASSERT_EQ(run(items), Outcome<void>());

  EXPECT_TRUE(folder.read("Data/My Patch.MPQ") == patch);
  EXPECT_TRUE(folder.read("Wow.exe") == exe);
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "Interface/AddOns/empty.txt"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/My Patch.part"));
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/repo/client/Data/My%20Patch.MPQ", "/repo/client/Wow.exe",
                                      "/repo/client/Interface/AddOns/empty.txt"}));
  const auto requests = server.requests();
  EXPECT_EQ(requests.front().client_port, requests.back().client_port);

  // The clock never moves, so only finished files report.
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(json_text(to_json(recorder.events[0])),
            R"({"percent":99,"file_percent":100,"current":1,"total":3,)"
            R"("current_file":"Data/My Patch.MPQ","speed":"0 B/s","eta":"ETA: --"})");
  EXPECT_EQ(recorder.events[2].percent, 100);
  EXPECT_EQ(recorder.events[2].current, 3u);
  EXPECT_EQ(recorder.events[2].file_percent, 100);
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
    // What came before the end is kept; nothing past the size ever reaches the disk.
    const std::string kept = folder.read("Data/x.part");
    EXPECT_TRUE(delta < 0 ? kept == body : kept.size() <= 1'000 && body.starts_with(kept)) << delta;
  }
}

TEST_F(ListDownloadTest, NotFoundStopsTheListAtThatFile) {
  std::vector<DownloadItem> items = {serve("Data/a.MPQ", "aaa"), serve("Data/b.MPQ", "bbbb")};
  items.push_back(item("Data/c.MPQ", 3));
  items.push_back(serve("Data/d.MPQ", "dd"));
  items.push_back(serve("Data/e.MPQ", "e"));
  EXPECT_EQ(
      run(items),
      failure(
          "Téléchargement échoué (Data/c.MPQ): le serveur a répondu 404 (fichier introuvable)"));
  EXPECT_EQ(folder.read("Data/a.MPQ"), "aaa");
  EXPECT_EQ(folder.read("Data/b.MPQ"), "bbbb");
  EXPECT_FALSE(fs::exists(folder.path() / "Data/c.part"));
  EXPECT_FALSE(fs::exists(folder.path() / "Data/d.MPQ"));
  EXPECT_EQ(targets().size(), 3u);
  EXPECT_EQ(recorder.events.size(), 2u);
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
  server.route("/repo/client/Data/cut.part", {.body = "court"});  // 5 bytes where 9 are listed
  const std::vector<DownloadItem> items = {serve("Data/x.part", part), serve("Data/x.txt", text),
                                           serve("Data/Y.PART", "y"), serve("Data/y.MPQ", "yy"),
                                           item("Data/cut.part", 9)};
  const NormalisedPath others[] = {*normalise_manifest_path("Data/kept.part")};
  folder.write("Data/kept.part", "installé");
  const std::vector<DownloadItem> kept_list = {serve("Data/kept.MPQ", "k")};

  EXPECT_EQ(run(items), failure("Taille incohérente pour Data/cut.part (attendu 9, reçu 5)"));
  EXPECT_TRUE(folder.read("Data/x.part") == part);
  EXPECT_TRUE(folder.read("Data/x.txt") == text);
  EXPECT_EQ(folder.read("Data/Y.PART"), "y");
  EXPECT_EQ(folder.read("Data/y.MPQ"), "yy");
  // The self-named entry streamed beside its final name, which a failure leaves untouched.
  EXPECT_FALSE(fs::exists(folder.path() / "Data/cut.part"));
  EXPECT_EQ(folder.read("Data/cut.part.part"), "court");

  ASSERT_EQ(download_list(deployment, folder.path(), kept_list, recorder, clock.function(), others),
            Outcome<void>());
  EXPECT_EQ(folder.read("Data/kept.MPQ"), "k");
  EXPECT_EQ(folder.read("Data/kept.part"), "installé");
  EXPECT_FALSE(fs::exists(folder.path() / "Data/x.part.part"));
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

TEST_F(ListDownloadTest, PacesEventsWhileAFileStreams) {
  const std::string big = content(4'000'000, 'p');
  const std::vector<DownloadItem> items = {serve("Data/big.MPQ", big), serve("Wow.exe", "w")};
  clock.step = 70ms;
  ASSERT_EQ(run(items), Outcome<void>());

  const auto& events = recorder.events;
  ASSERT_GT(events.size(), 3u);  // some while streaming, one per finished file
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_GE(recorder.times[i] - recorder.times[i - 1], 200ms) << "event " << i;
    EXPECT_EQ(events[i].current, 1u);
    EXPECT_LE(events[i - 1].file_percent, events[i].file_percent);
  }
  EXPECT_EQ(events[events.size() - 2].file_percent, 100);
  EXPECT_EQ(events.back().current_file, "Wow.exe");
  EXPECT_EQ(events.back().percent, 100);
  EXPECT_EQ(events.back().eta, "ETA: --");
}

TEST_F(ListDownloadTest, RefusedEmissionStopsTheList) {
  const std::vector<DownloadItem> items = {serve("a.txt", "a"), serve("b.txt", "b")};
  recorder.refuse_at = 2;
  EXPECT_EQ(run(items), failure("Erreur émission progression: closed"));
  EXPECT_EQ(targets().size(), 2u);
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

// Downloads continued from what an interrupted run left: the first run's body breaks off, the
// second run asks for the rest.
class ResumeTest : public ListDownloadTest {
 protected:
  static constexpr std::size_t kSize = 1'500'000;
  const std::string whole = content(kSize, 'w');
  const DownloadItem big = with_digest(item("Data/big.MPQ", kSize), whole);

  // The first run: the body stops after `cut` bytes; gives the length left in the .part file.
  std::uint64_t interrupted_run(std::size_t cut) {
    server.route("/repo/client/Data/big.MPQ",
                 {.body = whole.substr(0, cut), .content_length = kSize});
    const auto first = run({big});
    EXPECT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("Lecture réseau échouée (Data/big.MPQ): "))
        << first.error();
    recorder.events.clear();
    return fs::file_size(folder.path() / "Data/big.part");
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.range);
    return out;
  }
};

TEST_F(ResumeTest, ContinuesFromTheLengthPresentOrStartsOverOnAnyOtherAnswer) {
  struct Case {
    const char* name;
    TestRoute second;  // how the server answers the second run
  };
  const Case cases[] = {
      {"206 from the length present", {.ranges = true}},
      {"200: the range is ignored", {}},
      {"206 from another byte", {.ranges = true, .range_first = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    server.clear_routes();
    const std::size_t before = server.requests().size();
    const std::uint64_t present = interrupted_run(600'000);
    ASSERT_GT(present, 0u);

    TestRoute second = c.second;
    second.body = whole;
    server.route("/repo/client/Data/big.MPQ", second);
    clock.step = 250ms;  // every piece reports
    ASSERT_EQ(run({big}), Outcome<void>());
    clock.step = 0ms;
    EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
    EXPECT_FALSE(fs::exists(folder.path() / "Data/big.part"));

    std::vector<std::string> seen = ranges();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string asked = "bytes=" + std::to_string(present) + "-";
    std::vector<std::string> expected = {"-", asked};
    // A 206 from another byte is refused and the whole file asked for again.
    if (c.second.range_first) expected.push_back("-");
    EXPECT_EQ(seen, expected);

    // The bytes already present count as done from the first event on, and the bar never
    // moves back, even when the file starts over.
    ASSERT_FALSE(recorder.events.empty());
    const auto floor_percent = static_cast<std::uint8_t>(present * 100 / kSize);
    std::uint8_t last = 0;
    for (const auto& event : recorder.events) {
      EXPECT_GE(event.percent, floor_percent);
      EXPECT_GE(event.percent, last);
      last = event.percent;
    }
    EXPECT_EQ(last, 100);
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
  EXPECT_FALSE(fs::exists(folder.path() / "Data/big.MPQ"));

  ASSERT_EQ(run({big}), Outcome<void>());
  EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=500000-", "-"}));
}

TEST_F(ResumeTest, WithoutADigestOrWithAnUnfitLeftoverTheFileStartsOver) {
  struct Case {
    const char* name;
    bool signed_digest;
    std::size_t leftover;
  };
  const Case cases[] = {
      {"no digest to prove the bytes", false, 600'000},
      {"leftover as long as the file", true, kSize},
      {"empty leftover", true, 0},
  };
  server.route("/repo/client/Data/big.MPQ", {.body = whole, .ranges = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.path() / "Data");
    folder.write("Data/big.part", whole.substr(0, c.leftover));
    const std::size_t before = server.requests().size();
    DownloadItem plain = big;
    if (!c.signed_digest) plain.digest.reset();
    ASSERT_EQ(run({plain}), Outcome<void>());
    EXPECT_TRUE(folder.read("Data/big.MPQ") == whole);
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().range, "-");
  }
}

}  // namespace
