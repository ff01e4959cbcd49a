#include "net/http_client.hpp"
#include "sync/manifest.hpp"

namespace {

constexpr std::string_view fetch_failed_text = "Téléchargement manifest échoué (";
constexpr std::string_view invalid_text = "Manifest invalide (";

}  // namespace

Outcome<ManifestWithText> fetch_manifest(const Deployment& deployment, const std::string& url) {
  net::HttpClient client(deployment);
  auto body = client.get_text(url);
  if (!body) return failure(std::string(fetch_failed_text) + url + "): " + body.error());
  auto manifest = parse_manifest(*body);
  if (!manifest) return failure(std::string(invalid_text) + url + "): " + manifest.error());
  return ManifestWithText{std::move(*manifest), std::move(*body)};
}
