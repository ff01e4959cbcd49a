// Manifests from mirrors: a source that cannot serve a manifest gives way to the next one, every
// source passes the same signature and freshness checks, and the server's failure is the one
// reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "services/update_check.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"
#include "sync/manifest.hpp"

namespace {

// The tests count on nothing listening at port 1 of the loopback address, so a source placed there
// fails at the connection, without any HTTP status.
const std::string closed_port = "https://127.0.0.1:1";

// The server's own address comes first, then the mirrors in their configured order. What follows
// server_url in the address is appended to each mirror, so a mirror's folder ("/vortelund") or
// port (8443) is kept.
TEST(ManifestSources, MirrorsAreAskedForThePathBelowTheServer) {
  Deployment d;
  d.server_url = "https://jeu.example.org";
  d.mirror_urls = {"https://m1.example.net/vortelund", "https://m2.example.net:8443"};
  EXPECT_EQ(
      manifest_source_urls(d, remote_manifest_url(d)),
      (std::vector<std::string>{"https://jeu.example.org/repo/client/new-manifest.json",
                                "https://m1.example.net/vortelund/repo/client/new-manifest.json",
                                "https://m2.example.net:8443/repo/client/new-manifest.json"}));
  // An address elsewhere (another host that merely starts like the server) has no mirror.
  const std::string elsewhere = "https://jeu.example.org.evil.example/repo/client/x.json";
  EXPECT_EQ(manifest_source_urls(d, elsewhere), std::vector<std::string>{elsewhere});
}

// Members are initialised in declaration order, and later ones use earlier ones: deployment reads
// server and key, and text is signed with key. Moving server or key below them would read objects
// not yet constructed.
class ManifestMirrors : public ::testing::Test {
 protected:
  TestServer server;
  minisign::KeyPair key = minisign::generate_key_pair();
  minisign::KeyPair other_key = minisign::generate_key_pair();
  // Two mirrors on the same test server, below their own folders.
  Deployment deployment = [this] {
    Deployment d = server.deployment();
    d.manifest_pubkey = minisign::public_key_line(key.public_key);
    d.mirror_urls = {server.base_url() + "/m1", server.base_url() + "/m2"};
    return d;
  }();
  std::string text = manifest_signed_at(1).first;

  // The digest and the size describe the same content: "client file" is 11 bytes. The timestamp
  // becomes the version, so 200 gives "_version":"200".
  static std::string manifest_text(std::uint64_t timestamp) {
    const std::string digest = crypto::to_hex(crypto::sha256("client file"));
    return R"({"_version":")" + std::to_string(timestamp) + R"(","files":{"Data/a.MPQ":{"hash":")" +
           digest + R"(","size":11}}})";
  }
  // A manifest and its signature by the deployment's key, published at `timestamp`.
  std::pair<std::string, std::string> manifest_signed_at(std::uint64_t timestamp) {
    const std::string manifest = manifest_text(timestamp);
    return {manifest, sign(key, manifest, timestamp)};
  }
  // The time is also carried in the comment passed to the signer: for 200 it is "timestamp:200", a
  // tab, "file:new-manifest.json", a tab and "hashed". The default of 1 matches the time of the
  // fixture's text.
  static std::string sign(const minisign::KeyPair& pair, const std::string& manifest,
                          std::uint64_t timestamp = 1) {
    return minisign::sign(
        manifest, pair.secret_key,
        "timestamp:" + std::to_string(timestamp) + "\tfile:new-manifest.json\thashed");
  }
  // Publishes below `root` ("" for the server, "/m1" for a mirror).
  void publish(const std::string& root, const std::string& manifest, const std::string& signature) {
    // Text and signature are given separately, so a test can pair a manifest with a signature made
    // by another key or over other bytes.
    server.route(root + "/repo/client/new-manifest.json", {.body = manifest});
    server.route(root + "/repo/client/new-manifest.json.minisig", {.body = signature});
  }
  void publish_status(const std::string& root, int status) {
    server.route(root + "/repo/client/new-manifest.json", {.status = status});
    server.route(root + "/repo/client/new-manifest.json.minisig", {.status = status});
  }
  // The root is matched together with "/repo/client/", so asked("") would not count a request to
  // "/m1/repo/client/".
  bool asked(const std::string& root) const {
    const auto requests = server.requests();
    return std::ranges::any_of(requests, [&](const RequestRecord& r) {
      return r.target.starts_with(root + "/repo/client/");
    });
  }
};

TEST_F(ManifestMirrors, ASourceThatCannotServeGivesWayToTheNext) {
  // The server serving: no mirror is asked.
  publish("", text, sign(key, text));
  publish("/m1", text, sign(key, text));
  auto fetched = fetch_manifest(deployment, remote_manifest_url(deployment));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_FALSE(asked("/m1"));

  struct Case {
    const char* name;
    std::function<void(Deployment&)> break_first;  // the first source(s) fail this way
  };
  // The lambdas change either the case's own Deployment or the routes of the shared server. The
  // 404 case does nothing, because clearing the routes already leaves the server's path without
  // one. Unless a case publishes at /m1, that mirror has no route either and must be passed over
  // to reach /m2.
  const Case cases[] = {
      {"server down", [](Deployment& d) { d.server_url = closed_port; }},
      {"404 at the server", [](Deployment&) {}},
      {"503 at the server", [this](Deployment&) { publish_status("", 503); }},
      {"server too slow",
       [this](Deployment& d) {
         // The limit of 1.5 s runs out long before the signature's delay of 6 s, so this source
         // has to be given up while its answer is still pending.
         d.limits.head = std::chrono::milliseconds(1500);
         server.route("/repo/client/new-manifest.json.minisig",
                      {.body = sign(key, text), .head_delay_ms = 6000});
       }},
      {"another key's signature at the server",
       [this](Deployment&) { publish("", text, sign(other_key, text)); }},
      {"other bytes at the server",
       [this](Deployment&) { publish("", text + " ", sign(key, text)); }},
      {"mirror 1 down too",
       [](Deployment& d) {
         // With the insertion at the front, the order is the closed port, its /m0, then /m1 and
         // /m2.
         d.server_url = closed_port;
         d.mirror_urls.insert(d.mirror_urls.begin(), closed_port + "/m0");
       }},
      {"mirror 1 serving altered bytes",
       [this](Deployment&) { publish("/m1", text + " ", sign(key, text)); }},
  };
  for (const auto& c : cases) {
    server.clear_routes();
    // The last mirror holds the publication; the sources before it fail as the case says.
    publish("/m2", text, sign(key, text));
    Deployment d = deployment;
    c.break_first(d);
    // The address is built after the case has changed d. One built from the unchanged deployment
    // would not lie below a replaced server_url and so would have no mirrors.
    fetched = fetch_manifest(d, remote_manifest_url(d));
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error();
    EXPECT_EQ(fetched->text, text) << c.name;
    // Signing again gives a comparable value because the same key, text and comment yield the same
    // signature.
    EXPECT_EQ(fetched->signature, sign(key, text)) << c.name;
  }
}

TEST_F(ManifestMirrors, WhenEverySourceFailsThePlayerReadsTheServersFailure) {
  const std::string url = remote_manifest_url(deployment);
  publish_status("", 503);
  publish("/m1", text, sign(other_key, text));
  auto fetched = fetch_manifest(deployment, url);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("Téléchargement signature du manifest échoué (" + url +
                                          ".minisig): "))
      << fetched.error();
  EXPECT_NE(fetched.error().find("503"), std::string::npos) << fetched.error();
  // Both mirrors were tried, so the 503 is reported by choice among several failures and not
  // because the search stopped at the server.
  EXPECT_TRUE(asked("/m1") && asked("/m2"));

  // A refused signature at the server is what the player reads, not the mirrors' failures.
  publish("", text + " ", sign(key, text));
  fetched = fetch_manifest(deployment, url);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "Signature du manifest refusée (" + url +
                                 "): le manifest reçu n'est pas celui qui a été signé");

  // The routes set above still stand: /m1 offers another key's signature and /m2 has no route. The
  // failure must nevertheless name the closed port.
  Deployment down = deployment;
  down.server_url = closed_port;
  fetched = fetch_manifest(down, remote_manifest_url(down));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("Téléchargement signature du manifest échoué (" +
                                          closed_port +
                                          "/repo/client/new-manifest.json.minisig): "))
      << fetched.error();
}

// A valid publication waits at /m1, so a search that went on after the 403 would succeed and the
// test would notice.
TEST_F(ManifestMirrors, ARefusalNoOtherSourceCanChangeEndsTheSearch) {
  publish("/m1", text, sign(key, text));
  struct Case {
    const char* name;
    std::function<void(Deployment&)> refuse;
    std::string expected;  // prefix of the failure
  };
  const std::string url = remote_manifest_url(deployment);
  const Case cases[] = {
      {"403 at the server", [this](Deployment&) { publish_status("", 403); },
       "Téléchargement signature du manifest échoué (" + url + ".minisig): "},
      {"unreadable key",
       [this](Deployment& d) {
         // Text and signature match here, which leaves the unreadable key as the one reason to
         // refuse.
         publish("", text, sign(key, text));
         d.manifest_pubkey = "RWQ not a key";
       },
       "Clé publique des manifests invalide ("},
  };
  for (const auto& c : cases) {
    Deployment d = deployment;
    c.refuse(d);
    // The server's record of requests grows from case to case, so the check below starts at the
    // count taken before this fetch.
    const auto before = server.requests().size();
    const auto fetched = fetch_manifest(d, url);
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_TRUE(fetched.error().starts_with(c.expected)) << c.name << ": " << fetched.error();
    const auto requests = server.requests();
    EXPECT_TRUE(std::none_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                             [](const RequestRecord& r) { return r.target.starts_with("/m1/"); }))
        << c.name;
  }
}

TEST_F(ManifestMirrors, AMirrorsOlderPublicationIsRefusedAsTheServersWouldBe) {
  // Installed: the publication of time 200, whose file is missing (an update would be due).
  TempFolder folder;
  // Time 200 stands both in the stored text and in its signature's comment; the mirror then offers
  // 100 and later 300.
  const auto [installed_text, installed_signature] = manifest_signed_at(200);
  folder.write("old-manifest.json", installed_text);
  folder.write("old-manifest.json.minisig", installed_signature);
  const LauncherFolderLookup lookup = [&]() -> Outcome<std::filesystem::path> {
    return folder.path();
  };
  Deployment down = deployment;
  down.server_url = closed_port;

  // The server down, a mirror still offering the publication of time 100.
  const auto [old_text, old_signature] = manifest_signed_at(100);
  publish("/m1", old_text, old_signature);
  const auto fetched = fetch_manifest(down, remote_manifest_url(down));
  ASSERT_TRUE(fetched) << fetched.error();
  // The fetch itself succeeds, since the older publication is validly signed. Its age shows only
  // in this separate comparison with the stored manifest.
  const auto refused = refuse_older_manifest(down, load_stored_manifest(folder.path()), *fetched);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(std::string(older_manifest_text))) << refused.error();
  // The refusal of time 100 comes out as "no update" and not as an error, even though the
  // installed file is missing.
  EXPECT_EQ(check_updates(lookup, down), Outcome<bool>(false));

  // Once the mirror has the newer publication, the update check offers it.
  const auto [new_text, new_signature] = manifest_signed_at(300);
  publish("/m1", new_text, new_signature);
  EXPECT_EQ(check_updates(lookup, down), Outcome<bool>(true));
}

}  // namespace
