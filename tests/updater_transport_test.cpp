/*
 * Runs the updater's HTTPS transport against a test server and checks the feed lookup and the
 * artifact download. A Release owns the server, the settings, the transport and a 600000-byte
 * artifact. The artifact is served from construction on, while the feed has no route until
 * publish_feed signs the artifact and serves one. check_for_update yields an offer, and
 * download_update takes that offer and reports its progress to a Recorded sink. The tests give the
 * same paths new answers between calls, so their steps depend on their order.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "crypto/minisign.hpp"
#include "support/test_server.hpp"
#include "update/updater.hpp"
#include "shell/page_json.hpp"

namespace {

// The pair is generated at the first call and then shared, so the public key put in the settings
// matches the secret key that signs the feed.
const minisign::KeyPair& key() {
  static const minisign::KeyPair pair = minisign::generate_key_pair();
  return pair;
}

// Keeps each event as the JSON record built for it, so the tests can compare the exact text rather
// than the arguments.
class Recorded final : public DownloadEvents {
 public:
  std::vector<JsonRecord> seen;
  Outcome<void> started(std::optional<std::uint64_t> n) override { return add(started_event(n)); }
  Outcome<void> progress(std::uint64_t n) override { return add(progress_event(n)); }
  Outcome<void> finished() override { return add(finished_event()); }
  // Adds up chunkLength from Progress records only. Started carries contentLength instead, and
  // at() throws on a missing key.
  std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto& e : seen) {
      if (e.at("event") == "Progress") sum += e.at("data").at("chunkLength").get<std::uint64_t>();
    }
    return sum;
  }

 private:
  // Reports success whatever the record, so a download that fails here did not fail because of the
  // sink.
  Outcome<void> add(JsonRecord r) {
    seen.push_back(std::move(r));
    return {};
  }
};

struct Release {
  TestServer server;
  UpdaterSettings settings;
  std::shared_ptr<UpdateTransport> transport;
  std::string artifact;

  Release() {
    settings = updater_settings(server.deployment(), "1.0.0");
    settings.public_key = minisign::public_key_file(key().public_key);
    transport = https_update_transport(server.deployment());
    // Repeatable binary content: the cast keeps the low eight bits, so i = 0, 1, 2, 3 give 0, 3,
    // 7, 11. Zero bytes and bytes above 127 both occur, and the largest product, 599999 * 31,
    // still fits an int.
    for (int i = 0; i < 600'000; ++i) artifact += static_cast<char>((i * 31) >> 3);
    server.route("/repo/launcher/vortelund-launcher",
                 {.body = artifact, .content_type = "application/octet-stream"});
  }

  // Signs the current artifact, with the version and target in the signed comment matching those
  // of the feed. A later call replaces the feed at the same path.
  void publish_feed(const std::string& version) {
    const std::string signature = minisign::base64_encode(
        minisign::sign(artifact, key().secret_key,
                       "timestamp:1\tfile:vortelund-launcher\tversion:" + version +
                           "\ttarget:" + update_target()));
    const JsonRecord feed = {
        {"version", version},
        {"notes", "n"},
        {"pub_date", "2025-01-01T00:00:00Z"},
        {"platforms",
         {{update_target(),
           {{"signature", signature}, {"url", server.url("/repo/launcher/vortelund-launcher")}}}}}};
    server.route("/repo/launcher/latest.json",
                 {.body = feed.dump(), .content_type = "application/json"});
  }
};

}  // namespace

TEST(UpdaterOverHttps, FeedStatusesAndRedirects) {
  Release r;
  EXPECT_EQ(r.settings.endpoint, r.server.url("/repo/launcher/latest.json"));

  // Release adds no feed route, so this first check has to come before any publish_feed.
  auto missing = check_for_update(r.settings, *r.transport);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Vérification de mise à jour du launcher échouée (" +
                                 r.settings.endpoint + "): statut HTTP 404");

  r.server.route("/repo/launcher/latest.json", {.status = 204});
  auto none = check_for_update(r.settings, *r.transport);
  ASSERT_TRUE(none) << none.error();
  // The call succeeded but holds no offer: "nothing new" is a value, not an error.
  EXPECT_FALSE(*none);

  // The same version as the one given to updater_settings, so a valid feed still makes no offer.
  r.publish_feed("1.0.0");
  auto same = check_for_update(r.settings, *r.transport);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);

  r.publish_feed("1.4.0");
  auto newer = check_for_update(r.settings, *r.transport);
  ASSERT_TRUE(newer && *newer) << (newer ? "" : newer.error());
  EXPECT_EQ((*newer)->version, "1.4.0");

  // A redirect to plain http is never followed.
  r.server.route("/repo/launcher/latest.json",
                 {.location = "http://127.0.0.1:" + std::to_string(r.server.port()) + "/plain"});
  const std::size_t before = r.server.requests().size();
  auto downgraded = check_for_update(r.settings, *r.transport);
  ASSERT_FALSE(downgraded);
  EXPECT_TRUE(downgraded.error().starts_with("Vérification de mise à jour du launcher échouée ("))
      << downgraded.error();
  // The one extra request is the feed fetch that was answered with the redirect.
  EXPECT_EQ(r.server.requests().size(), before + 1);

  // A feed that never ends stops at its byte limit.
  r.server.route("/repo/launcher/latest.json", {.body = std::string(1000, ' '), .endless = true});
  // The 1000-byte body alone is far below 64 ko, so the error depends on the endless flag.
  auto endless = check_for_update(r.settings, *r.transport);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "Vérification de mise à jour du launcher échouée (" +
                                 r.settings.endpoint +
                                 "): réponse trop volumineuse (plus de 64 ko)");
}

// One offer serves every download below. Only the artifact route changes, so the URL and signature
// stay those of version 1.4.0.
TEST(UpdaterOverHttps, DownloadEventsAndVerification) {
  Release r;
  r.publish_feed("1.4.0");
  auto offer = check_for_update(r.settings, *r.transport);
  ASSERT_TRUE(offer && *offer) << (offer ? "no update" : offer.error());

  Recorded events;
  auto bytes = download_update(**offer, r.settings, *r.transport, events);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, r.artifact);
  // Started, at least one Progress and Finished. The number of chunks is left open, so only the
  // ends and the sum are checked.
  ASSERT_GE(events.seen.size(), 3u);
  EXPECT_EQ(json_text(events.seen.front()),
            R"({"event":"Started","data":{"contentLength":600000}})");
  EXPECT_EQ(json_text(events.seen.back()), R"({"event":"Finished"})");
  EXPECT_EQ(events.received(), r.artifact.size());

  // The server now serves other bytes under the same signature.
  r.server.route("/repo/launcher/vortelund-launcher", {.body = r.artifact + "!"});
  Recorded tampered_events;
  auto tampered = download_update(**offer, r.settings, *r.transport, tampered_events);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().starts_with("Signature de la mise à jour invalide"))
      << tampered.error();

  // A body that breaks off fails the download before Finished.
  r.server.route("/repo/launcher/vortelund-launcher",
                 {.body = r.artifact.substr(0, 1000), .content_length = 600000});
  Recorded cut_events;
  // 1000 bytes arrive where 600000 were announced.
  auto cut = download_update(**offer, r.settings, *r.transport, cut_events);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Téléchargement de la mise à jour du launcher échoué ("))
      << cut.error();
  EXPECT_NE(json_text(cut_events.seen.back()), R"({"event":"Finished"})");

  // A missing release, any other status but 2xx, or a redirect to plain http sends no event.
  const std::string plain = "http://127.0.0.1:" + std::to_string(r.server.port()) + "/x";
  struct Case {
    TestRoute route;
    std::string error;
  } cases[] = {
      {{.status = 404, .body = "absent"}, "statut HTTP 404"},
      {{.status = 300, .body = "choices"}, "statut HTTP 300"},
      {{.location = plain}, "Protocol \"http\" not supported"},
  };
  // 300 lies just outside the 2xx range and has no location to follow, so it must be reported as a
  // plain status.
  for (const Case& c : cases) {
    r.server.route("/repo/launcher/vortelund-launcher", c.route);
    Recorded missing_events;
    auto missing = download_update(**offer, r.settings, *r.transport, missing_events);
    ASSERT_FALSE(missing) << c.error;
    EXPECT_TRUE(missing.error().starts_with("Téléchargement de la mise à jour du launcher échoué ("))
        << missing.error();
    EXPECT_NE(missing.error().find(c.error), std::string::npos) << missing.error();
    // An empty list shows that the answer is judged before Started is sent.
    EXPECT_TRUE(missing_events.seen.empty()) << c.error;
  }
}
