#include "net/client_url.hpp"

#include <string>

namespace net {

namespace {

constexpr const char* client_folder = "/repo/client/";
constexpr const char* outside_text = "address outside the client folder of the server";

}  // namespace

Outcome<Url> client_base_url(std::string_view server_url) {
  auto base = parse_url(std::string(server_url) + client_folder);
  if (!base) return failure("URL de base invalide: " + base.error());
  return base;
}

Outcome<Url> client_file_url(const Url& client_base, std::string_view normalised_path) {
  std::string reference;
  for (const char ch : normalised_path) {
    if (ch == ' ') {
      reference += "%20";
    } else {
      reference += ch;
    }
  }
  auto url = parse_url(reference, &client_base);
  const auto fail = [&](const std::string& error) {
    return failure("URL fichier invalide (" + std::string(normalised_path) + "): " + error);
  };
  if (!url) return fail(url.error());
  // A manifest path is relative to the client folder; one that names a scheme ("https://...",
  // "file:...") or climbs out with "%2e%2e" segments must not send the download elsewhere.
  if (!url->href().starts_with(client_base.href())) return fail(outside_text);
  return url;
}

}  // namespace net
