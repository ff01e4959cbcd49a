#include <charconv>
#include <expected>
#include <optional>
#include <vector>

#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "net/byte_limits.hpp"
#include "net/http_client.hpp"
#include "sync/manifest.hpp"

namespace {

constexpr std::string_view fetch_failed_text = "Téléchargement manifest échoué (";
constexpr std::string_view invalid_text = "Manifest invalide (";
constexpr std::string_view signature_fetch_failed_text =
    "Téléchargement signature du manifest échoué (";
constexpr std::string_view signature_refused_text = "Signature du manifest refusée (";
constexpr std::string_view bad_key_text = "Clé publique des manifests invalide (";
constexpr std::string_view bad_key_suffix = "): aucune installation ni mise à jour possible";

std::string refused(const std::string& url, std::string_view why) {
  return std::string(signature_refused_text) + url + "): " + std::string(why);
}

// The last segment of the address: the name the signature's trusted comment must give.
std::string_view file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace

Outcome<void> check_manifest_signature(std::string_view manifest_text,
                                       std::string_view signature_text,
                                       std::string_view public_key_text, const std::string& url) {
  const auto key = minisign::parse_public_key(public_key_text);
  if (!key) return failure(std::string(bad_key_text) + key.error() + std::string(bad_key_suffix));
  const auto signature = minisign::parse_signature(signature_text);
  if (!signature) return failure(refused(url, "signature illisible: " + signature.error()));
  if (const auto mismatch = minisign::check(manifest_text, *signature, *key)) {
    switch (*mismatch) {
      case minisign::Mismatch::other_key:
        return failure(refused(url, "faite avec une autre clé (clé " +
                                        minisign::key_id_text(signature->key_id) + " au lieu de " +
                                        minisign::key_id_text(key->key_id) + ")"));
      case minisign::Mismatch::data:
        return failure(refused(url, "le manifest reçu n'est pas celui qui a été signé"));
      case minisign::Mismatch::trusted_comment:
        return failure(refused(url, "son commentaire de confiance a été modifié"));
    }
  }
  // A valid signature of another manifest must not stand in for this one.
  const std::string name(file_name_of(url));
  if (!minisign::trusted_comment_has(signature->trusted_comment, "file:" + name)) {
    return failure(refused(url, "elle ne porte pas sur " + name));
  }
  return {};
}

Outcome<void> check_manifest_digests(const InstallManifest& manifest, const std::string& url) {
  for (const auto& [path, entry] : manifest.files) {
    if (!crypto::parse_sha256_hex(entry.hash)) {
      return failure(std::string(invalid_text) + url + "): `hash` de " + std::string(path) +
                     " n'est pas une empreinte SHA-256");
    }
    if (entry.chunks && !crypto::parse_sha256_hex(entry.chunks->hash)) {
      return failure(std::string(invalid_text) + url + "): `chunks.hash` de " + std::string(path) +
                     " n'est pas une empreinte SHA-256");
    }
  }
  return {};
}

namespace {

// One source's failure, and whether another source may still serve the manifest.
struct SourceFailure {
  std::string text;
  bool try_next = false;
};

// A source that cannot serve the request (no answer, cut, timed out, gone, busy or broken) is
// left for the next; one that refuses it for another reason (401, 403, ...) ends the fetch, as
// it does for client files.
bool source_cannot_serve(const net::StreamFailure& failure) {
  const long status = failure.status;
  return status == 0 || status == 404 || status == 408 || status == 410 || status == 429 ||
         (status >= 500 && status < 600);
}

// The manifest at one source, by the rules fetch_manifest describes.
std::expected<ManifestWithText, SourceFailure> fetch_from(const Deployment& deployment,
                                                          net::HttpClient& client,
                                                          const std::string& url) {
  const bool signed_manifests = !deployment.manifest_pubkey.empty();
  std::string signature;
  if (signed_manifests) {
    // The signature first: without it the manifest is not even read.
    const std::string signature_url = url + ".minisig";
    auto fetched = client.fetch_text(signature_url, byte_limits::signature);
    if (!fetched) {
      return std::unexpected(SourceFailure{
          std::string(signature_fetch_failed_text) + signature_url + "): " + fetched.error().text,
          source_cannot_serve(fetched.error())});
    }
    signature = std::move(*fetched);
  }
  auto body = client.fetch_text(url, byte_limits::manifest);
  if (!body) {
    return std::unexpected(
        SourceFailure{std::string(fetch_failed_text) + url + "): " + body.error().text,
                      source_cannot_serve(body.error())});
  }
  if (signed_manifests) {
    if (auto verified = check_manifest_signature(*body, signature, deployment.manifest_pubkey, url);
        !verified) {
      // A signature that does not verify is this source's fault (a stale or altered copy);
      // a key that cannot be read is the build's, and no source can help.
      const bool key_readable = minisign::parse_public_key(deployment.manifest_pubkey).has_value();
      return std::unexpected(SourceFailure{std::move(verified.error()), key_readable});
    }
  }
  // From here on the manifest is the publisher's own: every source would give the same answer.
  auto manifest = parse_manifest(*body);
  if (!manifest) {
    return std::unexpected(
        SourceFailure{std::string(invalid_text) + url + "): " + manifest.error()});
  }
  if (signed_manifests) {
    if (auto digests = check_manifest_digests(*manifest, url); !digests) {
      return std::unexpected(SourceFailure{std::move(digests.error())});
    }
  }
  return ManifestWithText{std::move(*manifest), std::move(*body), std::move(signature)};
}

}  // namespace

std::vector<std::string> manifest_source_urls(const Deployment& deployment,
                                              const std::string& url) {
  std::vector<std::string> urls{url};
  const std::string server_root = deployment.server_url + "/";
  if (!url.starts_with(server_root)) return urls;
  const std::string_view below = std::string_view(url).substr(deployment.server_url.size());
  for (const auto& mirror : deployment.mirror_urls) urls.push_back(mirror + std::string(below));
  return urls;
}

Outcome<ManifestWithText> fetch_manifest(const Deployment& deployment, const std::string& url) {
  net::HttpClient client(deployment);
  std::optional<std::string> server_failure;
  for (const auto& source_url : manifest_source_urls(deployment, url)) {
    auto fetched = fetch_from(deployment, client, source_url);
    if (fetched) return std::move(*fetched);
    // The player is told what went wrong at the server, the address the launcher is known by.
    if (!server_failure) server_failure = std::move(fetched.error().text);
    if (!fetched.error().try_next) break;
  }
  return failure(std::move(*server_failure));
}

std::uint64_t signed_timestamp(const ManifestWithText& manifest,
                               std::string_view public_key_text) {
  if (public_key_text.empty() || manifest.signature.empty()) return 0;
  const auto key = minisign::parse_public_key(public_key_text);
  const auto signature = minisign::parse_signature(manifest.signature);
  if (!key || !signature || minisign::check(manifest.text, *signature, *key)) return 0;
  const auto value = minisign::trusted_comment_value(signature->trusted_comment, "timestamp");
  std::uint64_t seconds = 0;
  if (!value) return 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (error != std::errc() || end != value->data() + value->size()) return 0;
  return seconds;
}

Outcome<void> refuse_older_manifest(const Deployment& deployment,
                                    const std::optional<ManifestWithText>& stored,
                                    const ManifestWithText& remote) {
  if (!stored || deployment.manifest_pubkey.empty()) return {};
  const std::uint64_t installed = signed_timestamp(*stored, deployment.manifest_pubkey);
  const std::uint64_t offered = signed_timestamp(remote, deployment.manifest_pubkey);
  if (offered >= installed) return {};
  return failure(std::string(older_manifest_text) + " (signé à " + std::to_string(offered) +
                 ", client installé signé à " + std::to_string(installed) +
                 "): le serveur sert une ancienne publication, rien n'a été modifié");
}
