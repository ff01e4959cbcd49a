/*
 * Tests the launcher's own update from the feed to the file on disk. decide_update turns a feed
 * response into no update, an offer or a failure; download_update fetches the offered artifact
 * through a transport, reports events and returns the bytes once their signature fits;
 * replace_executable puts new bytes in place of the old program. The helpers build feeds, offers
 * and signatures that agree with each other and share one key pair. A fake transport and an event
 * recorder surround the download, so these tests need no server.
 */
#include "update/updater.hpp"

#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <future>
#include <mutex>

#include "crypto/minisign.hpp"
#include "net/byte_limits.hpp"
#include "shell/builtin_operations.hpp"
#include "support/temp_folder.hpp"
#include "shell/page_json.hpp"

namespace {

// The pair is generated on the first call and kept for the whole run. signature_of and
// test_settings must both see the same pair, or no signature made here would verify.
const minisign::KeyPair& release_key() {
  static const minisign::KeyPair pair = minisign::generate_key_pair();
  return pair;
}

// Signed as the publisher signs release 1.2.0 for Linux on x86-64.
std::string signature_of(
    const std::string& bytes, const minisign::KeyPair& key = release_key(),
    const std::string& comment = "timestamp:1\tfile:launcher\tversion:1.2.0\ttarget:linux-x86_64") {
  // The signature is encoded as base64 text, the form in which an offer carries it. The version
  // and target in the comment must agree with offer_signed_by and test_settings; changing one of
  // them alone makes the successful downloads fail.
  return minisign::base64_encode(minisign::sign(bytes, key.secret_key, comment));
}

UpdaterSettings test_settings() {
  UpdaterSettings s;
  s.endpoint = "https://127.0.0.1:8443/repo/launcher/latest.json";
  s.public_key = minisign::public_key_file(release_key().public_key);
  // The feed tests are written around this version: 1.0.1 is an update, while 1.0.0-rc.1 and
  // 1.0.0+42 are not.
  s.current_version = "1.0.0";
  s.target = "linux-x86_64";
  return s;
}

// The platforms argument is inserted as raw JSON, so it must be a complete object such as the one
// entry returns. The version is placed between quotes without escaping.
std::string feed(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version +
         R"(","notes":"Corrections","pub_date":"2025-03-01T10:00:00Z","platforms":)" + platforms +
         "}";
}

// The default signature is not made by signature_of. That is enough for the feed tests, because
// decide_update does not verify signatures; only download_update does, once it has the bytes.
std::string entry(
    const std::string& key,
    const std::string& url = "https://127.0.0.1:8443/repo/launcher/vortelund-launcher",
    const std::string& signature = "c2ln") {
  return R"({")" + key + R"(":{"signature":")" + signature + R"(","url":")" + url + R"("}})";
}

// Replays a prepared feed and artifact in place of the network. Each request is recorded before
// anything else happens, so an empty list proves that the code under test gave up before using the
// transport.
class FakeTransport final : public UpdateTransport {
 public:
  Outcome<FeedResponse> feed = FeedResponse{204, ""};
  std::string artifact;
  // Independent of the artifact's real size, so a test can announce a length that the body does
  // not have, or none at all.
  std::optional<std::uint64_t> announced;
  std::size_t chunk = 4096;
  std::vector<std::string> requests;

  Outcome<FeedResponse> fetch_feed(const std::string& url) override {
    requests.push_back(url);
    return feed;
  }
  Outcome<void> download(const std::string& url,
                         const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start,
                         const std::function<Outcome<void>(std::string_view)>& on_chunk) override {
    requests.push_back(url);
    // A failure from either callback ends the download at once and becomes its result. This is how
    // the code under test can stop a transfer before its first byte.
    if (auto ok = on_start(announced); !ok) return ok;
    // substr shortens the last piece to what is left: 10004 bytes in steps of 4096 arrive as 4096,
    // 4096 and 1812. An empty artifact calls on_chunk not once.
    for (std::size_t at = 0; at < artifact.size(); at += chunk) {
      if (auto ok = on_chunk(std::string_view(artifact).substr(at, chunk)); !ok) return ok;
    }
    return {};
  }
};

// Keeps each event as the JSON text made by the page's own event functions, so the tests check
// order and format together. It reports success each time and so does not interrupt a download.
class RecordedEvents final : public DownloadEvents {
 public:
  std::vector<std::string> seen;
  Outcome<void> started(std::optional<std::uint64_t> n) override { return add(started_event(n)); }
  Outcome<void> progress(std::uint64_t n) override { return add(progress_event(n)); }
  Outcome<void> finished() override { return add(finished_event()); }

 private:
  Outcome<void> add(const JsonRecord& r) {
    seen.push_back(json_text(r));
    return {};
  }
};

std::string artifact_bytes() {
  // The literal is split because a hex escape takes in every hex digit that follows it, and "E" is
  // one.
  std::string bytes =
      "\x7f"
      "ELF";
  // With the 4 bytes above this makes 10004. The pattern repeats every 251 bytes, which does not
  // divide the chunk size of 4096, so pieces joined in the wrong order would not give the same
  // bytes.
  for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i % 251);
  return bytes;
}

// The version and url stay the same in each offer, so the tests vary only the signature, or
// replace the url afterwards.
UpdateOffer offer_signed_by(const std::string& signature) {
  UpdateOffer offer;
  offer.version = "1.2.0";
  offer.url = "https://127.0.0.1:8443/repo/launcher/vortelund-launcher";
  offer.signature = signature;
  return offer;
}

}  // namespace

// The table also fixes the order of the checks. The version is compared before platforms is looked
// at: 0.9.0 without platforms is simply no update, while 2.0.0 without them is a failure. The
// status comes before the body, since a 404 with a valid feed fails too.
TEST(UpdateFeed, DecisionTable) {
  const auto linux_entry = entry("linux-x86_64");
  struct Case {
    const char* what;
    long status;
    std::string body;
    std::string outcome;  // "null", "update", or the start of the failure text
  } cases[] = {
      {"204 means no update", 204, "", "null"},
      {"same version", 200, feed("1.0.0", linux_entry), "null"},
      {"lower version", 200, feed("0.9.9", linux_entry), "null"},
      {"lower version, no platforms at all", 200, R"({"version":"0.9.0"})", "null"},
      {"prerelease of the running version", 200, feed("1.0.0-rc.1", linux_entry), "null"},
      {"same version with build metadata", 200, feed("1.0.0+42", linux_entry), "null"},
      {"higher version", 200, feed("1.0.1", linux_entry), "update"},
      {"higher prerelease", 200, feed("1.1.0-beta.1", linux_entry), "update"},
      {"no notes nor date", 200, R"({"version":"2.0.0","platforms":)" + linux_entry + "}",
       "update"},
      {"higher version, other platform only", 200, feed("2.0.0", entry("windows-x86_64")),
       "Aucune version du launcher pour cette plateforme (linux-x86_64) dans https://"},
      {"higher version, no platforms", 200, R"({"version":"2.0.0"})",
       "Fichier de mise à jour du launcher invalide "
       "(https://127.0.0.1:8443/repo/launcher/latest.json): `platforms`"},
      {"not found", 404, feed("2.0.0", linux_entry),
       "Vérification de mise à jour du launcher échouée "
       "(https://127.0.0.1:8443/repo/launcher/latest.json): statut HTTP 404"},
      {"server error", 503, "", "Vérification de mise à jour du launcher échouée ("},
      {"empty 200", 200, "", "Fichier de mise à jour du launcher invalide ("},
      {"not JSON", 200, "<html>", "Fichier de mise à jour du launcher invalide ("},
      {"trailing text", 200, feed("2.0.0", linux_entry) + "x",
       "Fichier de mise à jour du launcher invalide ("},
      {"version not a text", 200, R"({"version":2})",
       "Fichier de mise à jour du launcher invalide ("},
      {"version not SemVer", 200, feed("v2.0.0", linux_entry),
       "Fichier de mise à jour du launcher invalide ("},
      {"notes not a text", 200, R"({"version":"2.0.0","notes":5,"platforms":)" + linux_entry + "}",
       "Fichier de mise à jour du launcher invalide ("},
      {"entry without signature", 200, feed("2.0.0", R"({"linux-x86_64":{"url":"https://h/x"}})"),
       "Fichier de mise à jour du launcher invalide ("},
      {"plain http download", 200, feed("2.0.0", entry("linux-x86_64", "http://127.0.0.1/x")),
       "Adresse de mise à jour refusée, HTTPS obligatoire (http://127.0.0.1/x)"},
  };
  for (const Case& c : cases) {
    // The result has two levels: the outcome says whether the feed could be judged, and the
    // optional inside it says whether there is an offer. Both "null" and "update" therefore need a
    // successful outcome first.
    const auto decided = decide_update({c.status, c.body}, test_settings());
    if (c.outcome == "null") {
      ASSERT_TRUE(decided) << c.what << ": " << decided.error();
      EXPECT_FALSE(*decided) << c.what;
    } else if (c.outcome == "update") {
      ASSERT_TRUE(decided) << c.what << ": " << decided.error();
      EXPECT_TRUE(*decided) << c.what;
    } else {
      ASSERT_FALSE(decided) << c.what;
      // Only the start is compared, so a table row may stop before the details that follow, such
      // as those of a parsing error.
      EXPECT_TRUE(decided.error().starts_with(c.outcome)) << c.what << ": " << decided.error();
    }
  }
}

TEST(UpdateFeed, ThisBuildsPlatformKeyAndEndpoint) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(update_target(), "linux-x86_64");
#endif
  Deployment d;
  d.server_url = "https://jeu.example:8443";
  d.updater_pubkey = "RWQkey";
  const auto s = updater_settings(d, "1.0.0");
  // The endpoint is the server address, port included, followed by a fixed path; the key is taken
  // over unchanged, without being checked at this point.
  EXPECT_EQ(s.endpoint, "https://jeu.example:8443/repo/launcher/latest.json");
  EXPECT_EQ(s.public_key, "RWQkey");

  // Only HTTPS is asked.
  FakeTransport transport;
  UpdaterSettings plain = test_settings();
  plain.endpoint = "http://127.0.0.1/repo/launcher/latest.json";
  EXPECT_FALSE(check_for_update(plain, transport));
  // The failure alone would not show when the address was refused. The empty list does: it
  // happened before any request.
  EXPECT_TRUE(transport.requests.empty());
}

TEST(UpdateFeed, DescriptionKeepsTheFeedAndItsMemberOrder) {
  // The members stand in an unusual order and "extra" is unknown to the launcher. Both must
  // survive in rawJson, so the description has to carry the feed as received and not one rebuilt
  // from the parsed fields.
  const std::string body =
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}},"pub_date":"2025-03-01T10:00:00Z","notes":"Nouveautés","extra":[1]})";
  const auto decided = decide_update({200, body}, test_settings());
  ASSERT_TRUE(decided && *decided);
  EXPECT_EQ(
      json_text(update_description(3, **decided, "1.0.0")),
      R"({"rid":3,"currentVersion":"1.0.0","version":"1.2.0","date":"2025-03-01T10:00:00Z","body":"Nouveautés","rawJson":)" +
          body + "}");

  // Without notes and pub_date the description still has both members, set to null. at() throws on
  // a missing member, so leaving them out would fail the test as well.
  const auto bare = decide_update(
      {200,
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})"},
      test_settings());
  ASSERT_TRUE(bare && *bare);
  const JsonRecord d = update_description(1, **bare, "1.0.0");
  EXPECT_TRUE(d.at("date").is_null());
  EXPECT_TRUE(d.at("body").is_null());
}

// Runs once with the length announced and once without. Only the Started event may differ: its
// data then has no contentLength member, not one set to null.
TEST(UpdateDownload, EventsInOrderThenVerifiedBytes) {
  const std::string bytes = artifact_bytes();
  for (const std::optional<std::uint64_t> announced :
       {std::optional<std::uint64_t>(bytes.size()), std::optional<std::uint64_t>()}) {
    FakeTransport transport;
    transport.artifact = bytes;
    transport.announced = announced;
    RecordedEvents events;
    auto got =
        download_update(offer_signed_by(signature_of(bytes)), test_settings(), transport, events);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes);
    // One event for the start, one for the end and one for each chunk, rounded up: (10004 + 4095)
    // / 4096 is 3, so 5 in all.
    ASSERT_EQ(events.seen.size(), 2 + (bytes.size() + 4095) / 4096);
    EXPECT_EQ(events.seen.front(), announced
                                       ? R"({"event":"Started","data":{"contentLength":10004}})"
                                       : R"({"event":"Started","data":{}})");
    EXPECT_EQ(events.seen[1], R"({"event":"Progress","data":{"chunkLength":4096}})");
    EXPECT_EQ(events.seen[events.seen.size() - 2],
              R"({"event":"Progress","data":{"chunkLength":1812}})");
    EXPECT_EQ(events.seen.back(), R"({"event":"Finished"})");
  }
}

// Each row breaks one thing in a download that would otherwise succeed. Problems with the key or
// the address are found before any request, whereas a signature can be judged only once the bytes
// are there; the fetches column records which of the two applies.
TEST(UpdateDownload, RefusesBadSignaturesAndKeysAndPlainHttp) {
  const std::string bytes = artifact_bytes();
  const std::string refused_binding =
      "Mise à jour du launcher refusée: sa signature ne la désigne pas comme la version 1.2.0 "
      "pour linux-x86_64";
  const auto other_key = minisign::generate_key_pair();
  std::string tampered = bytes;
  // Position 100 holds the value 96, from i = 96 after the 4 leading bytes, and 'X' is 88, so the
  // byte really changes.
  tampered[100] = 'X';
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::string key;
    // Empty means that the address of offer_signed_by is kept.
    std::string url;
    // Compared as a prefix. The comment rows share one text, which names the version and target
    // that the offer and the settings expected. The match has to be exact: 1.2 does not stand for
    // 1.2.0, and a second version in the comment spoils the first.
    std::string error;
    bool fetches;
  } cases[] = {
      {"changed byte", tampered, signature_of(bytes), test_settings().public_key, "",
       "Signature de la mise à jour invalide", true},
      {"another key", bytes, signature_of(bytes, other_key), test_settings().public_key, "",
       "Signature de la mise à jour faite avec une autre clé", true},
      {"no key configured", bytes, signature_of(bytes), "", "",
       "Clé publique de mise à jour absente", false},
      {"invalid key", bytes, signature_of(bytes), "RWQ=", "",
       "Clé publique de mise à jour invalide", false},
      {"plain http", bytes, signature_of(bytes), test_settings().public_key, "http://127.0.0.1/x",
       "Adresse de mise à jour refusée, HTTPS obligatoire", false},
      // Authentic signatures of other releases: the trusted comment decides.
      {"an older release (downgrade)", bytes,
       signature_of(bytes, release_key(), "file:launcher\tversion:1.1.0\ttarget:linux-x86_64"),
       test_settings().public_key, "", refused_binding, true},
      {"another system's release", bytes,
       signature_of(bytes, release_key(), "file:launcher\tversion:1.2.0\ttarget:windows-x86_64"),
       test_settings().public_key, "", refused_binding, true},
      {"no version or target", bytes, signature_of(bytes, release_key(), "file:launcher"),
       test_settings().public_key, "", refused_binding, true},
      {"two versions", bytes,
       signature_of(bytes, release_key(), "version:1.2.0 version:1.1.0\ttarget:linux-x86_64"),
       test_settings().public_key, "", refused_binding, true},
      {"a prefix of the version", bytes,
       signature_of(bytes, release_key(), "version:1.2\ttarget:linux-x86_64"),
       test_settings().public_key, "", refused_binding, true},
  };
  for (const Case& c : cases) {
    FakeTransport transport;
    transport.artifact = c.served;
    RecordedEvents events;
    UpdaterSettings settings = test_settings();
    settings.public_key = c.key;
    UpdateOffer offer = offer_signed_by(c.signature);
    if (!c.url.empty()) offer.url = c.url;
    const auto got = download_update(offer, settings, transport, events);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
    EXPECT_EQ(!transport.requests.empty(), c.fetches) << c.what;
  }
}

TEST(UpdateDownload, StopsAnArtifactPastItsByteLimit) {
  // Announced too long: refused before the first byte. (Without an announced length the same
  // limit applies piece by piece; a test of it would hold 512 MiB.)
  FakeTransport transport;
  transport.artifact = "x";
  // One byte over the limit, while the artifact itself has a single byte. The refusal can
  // therefore come only from the announcement, through on_start.
  transport.announced = byte_limits::launcher_artifact + 1;
  RecordedEvents events;
  auto got =
      download_update(offer_signed_by(signature_of("x")), test_settings(), transport, events);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "Téléchargement de la mise à jour du launcher échoué "
            "(https://127.0.0.1:8443/repo/launcher/vortelund-launcher): réponse trop volumineuse "
            "(plus de 512 Mo)");
  // The limit is checked before the Started event is sent, so the page does not see a download
  // begin that is refused at once.
  EXPECT_TRUE(events.seen.empty());
}

#if defined(__GLIBC__)
// A server may announce any length up to the limit: memory follows the bytes that arrive, not
// the announcement. Measured through the allocator's own count, taken when the download starts.
TEST(UpdateDownload, MemoryGrowsWithTheBytesNotWithTheAnnouncedLength) {
  // Takes its reading inside started, the first event of a download. Memory set aside by then for
  // the announced length would be part of the count.
  struct Measuring final : DownloadEvents {
    std::size_t before = 0;
    std::size_t at_start = 0;
    static std::size_t in_use() {
      const struct mallinfo2 info = mallinfo2();
      // glibc serves large requests by mapping memory directly, and uordblks does not count those
      // blocks. Without hblkhd, a buffer of 512 MiB would go unnoticed.
      return info.uordblks + info.hblkhd;
    }
    Outcome<void> started(std::optional<std::uint64_t>) override {
      at_start = in_use();
      return {};
    }
    Outcome<void> progress(std::uint64_t) override { return {}; }
    Outcome<void> finished() override { return {}; }
  };
  FakeTransport transport;
  transport.artifact = "x";
  transport.announced = byte_limits::launcher_artifact;
  Measuring events;
  const auto offer = offer_signed_by(signature_of("x"));
  const auto settings = test_settings();
  // Read only after the offer, the settings and the shared key exist, so that their memory is not
  // charged to the download.
  events.before = Measuring::in_use();
  ASSERT_TRUE(download_update(offer, settings, transport, events));
  // The 16 MiB leave room for ordinary allocations and stay far below the announced 512 MiB. The
  // allowance is added on the right because a difference of unsigned values would wrap if memory
  // use had gone down.
  EXPECT_LT(events.at_start, events.before + 16 * 1024 * 1024);
}
#endif

#ifdef _WIN32
// Windows has no permission bits to keep; its temporary file is written beside the target.
TEST(ReplaceExecutable, PutsTheWholeNewFileInPlace) {
  TempFolder folder("replace");
  // The old file is much longer than the new 10004 bytes, so a write over it that failed to
  // shorten the file would leave a tail of old bytes and be noticed.
  const auto target = folder.write("vortelund-launcher.exe", std::string(200'000, 'o'));
  const std::string bytes = artifact_bytes();
  ASSERT_TRUE(platform::replace_executable(target, bytes));
  // Compared inside EXPECT_TRUE so that a failure does not print two binary contents.
  EXPECT_TRUE(folder.read("vortelund-launcher.exe") == bytes);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  const auto missing = folder.path() / "absent" / "vortelund-launcher.exe";
  const auto failed = platform::replace_executable(missing, bytes);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Écriture de la nouvelle version échouée ("))
      << failed.error();
  // A missing folder is reported as an error, not created on the way.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "absent"));
}
#else
TEST(ReplaceExecutable, PutsTheWholeNewFileInPlaceExecutable) {
  TempFolder folder("replace");
  const auto target = folder.write("vortelund-launcher", "old launcher");
  namespace fs = std::filesystem;
  // Replaces whatever permissions the file was created with by 0640, without any execute bit, so
  // the result does not depend on the umask.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string bytes = artifact_bytes();
  ASSERT_TRUE(platform::replace_executable(target, bytes));
  EXPECT_EQ(folder.read("vortelund-launcher"), bytes);
  // The old permissions stay, and the owner may run it.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // A target whose folder is missing fails and leaves nothing.
  const auto missing = folder.path() / "absent" / "vortelund-launcher";
  const auto failed = platform::replace_executable(missing, bytes);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Création du fichier temporaire échouée ("))
      << failed.error();
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "absent"));
}
#endif

TEST(ReplaceExecutable, ARenameThatFailsLeavesTheTargetAndNoTemporaryFile) {
  TempFolder folder("replace");
  // A folder in the way of the rename: the new file is written, then cannot replace it.
  std::filesystem::create_directories(folder.path() / "vortelund-launcher" / "inside");
  // This test is outside the platform blocks, so the text about the failed replacement is expected
  // on Windows as well.
  const auto failed = platform::replace_executable(folder.path() / "vortelund-launcher", "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Remplacement du launcher échoué (")) << failed.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  // The one remaining entry is the folder that was in the way, so the new file written beside it
  // has been removed again.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "vortelund-launcher" / "inside"));
}
