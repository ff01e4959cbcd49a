// Manifests with a manifest key: the signature, its trusted comment and the digests; and the byte
// limit of every response that is read whole.
#include <gtest/gtest.h>

#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "net/byte_limits.hpp"
#include "services/news.hpp"
#include "support/test_server.hpp"
#include "sync/manifest.hpp"

namespace {

// A well-formed hash for the manifests below. No test here downloads Data/a.MPQ, so only its form
// matters.
const std::string digest = crypto::to_hex(crypto::sha256("client file"));

// The hash goes into the JSON text unescaped: it must hold no quote or backslash.
std::string manifest_with_hash(const std::string& hash) {
  return R"({"files":{"Data/a.MPQ":{"hash":")" + hash + R"(","size":11}}})";
}

// The hash of the file itself stays valid, so a refusal can only come from the hash of the chunk
// index.
std::string with_chunks(const std::string& index_hash) {
  return R"({"files":{"Data/a.MPQ":{"hash":")" + digest + R"(","size":11,"chunks":{"hash":")" +
         index_hash + R"(","size":1}}}})";
}

// Gives each test its own server, two key pairs and a deployment that expects signatures by `key`.
// The members are initialised in the order they are declared: the deployment needs the server's
// port and the public key, and the URL needs the deployment, so they can't be reordered freely.
class SignedManifest : public ::testing::Test {
 protected:
  TestServer server;
  minisign::KeyPair key = minisign::generate_key_pair();
  // Signs correctly, but with a key the deployment does not know.
  minisign::KeyPair other_key = minisign::generate_key_pair();
  Deployment deployment = [this] {
    Deployment d = server.deployment();
    d.manifest_pubkey = minisign::public_key_line(key.public_key);
    return d;
  }();
  std::string url = install_manifest_url(deployment);

  // Without a signature no route is added for it, but one set earlier stays in place;
  // clear_routes() must come first when the signature has to be absent.
  void serve(const std::string& text, const std::optional<std::string>& signature) {
    server.route("/repo/client/install-manifest.json", {.body = text});
    if (signature) server.route("/repo/client/install-manifest.json.minisig", {.body = *signature});
  }
  // The default comment has fields separated by tabs, and its `file:` field names the manifest.
  // Tests pass another comment to get a signature that is valid for the bytes but made out to
  // another file.
  static std::string signed_by(
      const minisign::KeyPair& pair, const std::string& text,
      const std::string& comment = "timestamp:1\tfile:install-manifest.json\thashed") {
    return minisign::sign(text, pair.secret_key, comment);
  }
};

TEST_F(SignedManifest, IsReadOnlyWhenItsSignatureVerifiesAndNamesIt) {
  const std::string text = manifest_with_hash(digest);
  serve(text, signed_by(key, text));
  const auto fetched = fetch_manifest(deployment, url);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->text, text);
  EXPECT_EQ(fetched->manifest.files.find("Data/a.MPQ")->hash, digest);

  // The same routes are replaced by a manifest with a chunk index, signed anew because the
  // signature covers the exact bytes.
  const std::string indexed = with_chunks(digest);
  serve(indexed, signed_by(key, indexed));
  const auto with_index = fetch_manifest(deployment, url);
  ASSERT_TRUE(with_index) << with_index.error();
  EXPECT_EQ(with_index->manifest.files.find("Data/a.MPQ")->chunks, (ManifestChunkIndex{digest, 1}));
}

TEST_F(SignedManifest, RefusesEveryOtherSignatureAndEveryOtherHash) {
  const std::string text = manifest_with_hash(digest);
  // Failures of the signature check start with this text; a failed download and an invalid
  // manifest have their own.
  const std::string refused = "Signature du manifest refusée (" + url + "): ";
  struct Case {
    const char* name;
    std::string served;
    std::optional<std::string> signature;
    std::string expected;  // prefix of the failure
  };
  // Each case spoils one thing. The added blank leaves the JSON equivalent, so only the signature
  // can notice it. The comment with the name inside a word contains `file:install-manifest.json`
  // twice, after an x and before .bak, so a plain text search would accept it. The manifests with
  // bad hashes are signed correctly: their refusal must come from reading the manifest, not from
  // its signature.
  const Case cases[] = {
      {"missing", text, std::nullopt,
       "Téléchargement signature du manifest échoué (" + url +
           ".minisig): le serveur a répondu 404"},
      {"another key", text, signed_by(other_key, text), refused + "faite avec une autre clé (clé "},
      {"other bytes", text + " ", signed_by(key, text),
       refused + "le manifest reçu n'est pas celui qui a été signé"},
      {"another file's comment", text,
       signed_by(key, text, "timestamp:1\tfile:new-manifest.json\thashed"),
       refused + "elle ne porte pas sur install-manifest.json"},
      {"the name only inside a word", text,
       signed_by(key, text, "xfile:install-manifest.json file:install-manifest.json.bak"),
       refused + "elle ne porte pas sur install-manifest.json"},
      {"not a signature", text, std::string("untrusted comment: x\n"),
       refused + "signature illisible: "},
      {"hash not SHA-256", manifest_with_hash("md5:abc"),
       signed_by(key, manifest_with_hash("md5:abc")),
       "Manifest invalide (" + url + "): `hash` de Data/a.MPQ n'est pas une empreinte SHA-256"},
      {"hash one digit short", manifest_with_hash(digest.substr(1)),
       signed_by(key, manifest_with_hash(digest.substr(1))),
       "Manifest invalide (" + url + "): `hash` de Data/a.MPQ"},
      {"chunk index hash not SHA-256", with_chunks("md5:abc"),
       signed_by(key, with_chunks("md5:abc")),
       "Manifest invalide (" + url +
           "): `chunks.hash` de Data/a.MPQ n'est pas une empreinte SHA-256"},
  };
  for (const auto& c : cases) {
    // Otherwise the signature of an earlier case could be served to one that needs a 404.
    server.clear_routes();
    serve(c.served, c.signature);
    const auto fetched = fetch_manifest(deployment, url);
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_TRUE(fetched.error().starts_with(c.expected)) << c.name << ": " << fetched.error();
  }
}

TEST_F(SignedManifest, WithoutAKeyTheManifestIsReadAsBeforeAndAnInvalidKeyStopsEverything) {
  // Without a key neither a signature nor a SHA-256 hash is asked for: this label would be refused
  // in a signed manifest.
  serve(manifest_with_hash("any label"), std::nullopt);
  Deployment unsigned_deployment = deployment;
  unsigned_deployment.manifest_pubkey.clear();
  EXPECT_TRUE(fetch_manifest(unsigned_deployment, url));

  // Manifest and signature are both good here, so the failure can come only from the key. An
  // unreadable key must not be treated like an empty one, which would turn the signature check
  // off.
  const std::string text = manifest_with_hash(digest);
  serve(text, signed_by(key, text));
  deployment.manifest_pubkey = "RWQ not a key";
  const auto fetched = fetch_manifest(deployment, url);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("Clé publique des manifests invalide ("))
      << fetched.error();
}

// Under wine, Schannel reports a transfer that the client stops as a refused certificate, so the
// texts differ there; Linux only until that is understood.
#ifndef _WIN32
// Each response read whole stops at its limit, whether the server announces the length or not.
TEST_F(SignedManifest, ResponsesReadWholeStopAtTheirByteLimits) {
  const std::string too_large = "réponse trop volumineuse (plus de ";
  // Announced too long: refused at the head, before a byte of the body is kept.
  serve("{}", std::string());
  // One byte over the limit, the smallest body that must be refused.
  server.route("/repo/client/install-manifest.json.minisig",
               {.body = std::string(byte_limits::signature + 1, 'x')});
  auto fetched = fetch_manifest(deployment, url);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "Téléchargement signature du manifest échoué (" + url +
                                 ".minisig): " + too_large + "4 ko)");

  server.route("/repo/client/install-manifest.json.minisig", {.body = "x"});
  // Only the announced length is too large; the body stays at two bytes, so no huge text has to be
  // built. The signature "x" is unreadable, yet the error expected is that of the manifest's
  // download.
  server.route("/repo/client/install-manifest.json",
               {.body = "{}", .content_length = byte_limits::manifest + 1});
  fetched = fetch_manifest(deployment, url);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            "Téléchargement manifest échoué (" + url + "): " + too_large + "64 Mo)");

  // No length announced and no end: stopped once the limit has passed.
  server.route("/breaking-news/", {.body = std::string(4096, 'n'), .endless = true});
  auto news = read_news(deployment);
  ASSERT_FALSE(news);
  EXPECT_EQ(news.error(), "Erreur récupération actualités: " + too_large + "1 Mo)");

  // A body of exactly the limit is still accepted: the limit itself is allowed.
  server.route("/breaking-news/", {.body = std::string(byte_limits::news, 'n')});
  news = read_news(deployment);
  ASSERT_TRUE(news) << news.error();
  EXPECT_EQ(news->size(), byte_limits::news);
}
#endif

}  // namespace
