// Where the distribution server publishes the client's files: below "{server}/repo/client/".
#pragma once

#include <string_view>

#include "core/outcome.hpp"
#include "net/url.hpp"

namespace net {

// The client base URL of a server address ("https://host[:port]"). Fails with
// "URL de base invalide: {error}".
Outcome<Url> client_base_url(std::string_view server_url);

// The address of one client file: the normalised manifest path with its spaces written as %20,
// resolved against the client base URL (the parser encodes the rest; '?' and '#' start a query
// and a fragment). An address that leaves the client base URL (another scheme or server, or a
// path climbing out of it) is refused. Fails with "URL fichier invalide ({path}): {error}".
Outcome<Url> client_file_url(const Url& client_base, std::string_view normalised_path);

}  // namespace net
