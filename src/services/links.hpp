// Outside web pages (vote, community, donation) opened in the player's default browser.
#pragma once

#include <functional>
#include <string>

#include "core/outcome.hpp"

// Hands an address to the desktop's default handler; the failure is the system's description.
// Tests put a recorder in its place, so that no browser starts.
using UrlOpener = std::function<Outcome<void>(const std::string& url)>;

// Hands over the serialisation of `url` as the URL Standard parses it, and only for an absolute
// http or https address: the default handler also runs programs and opens local files, so any
// other address is refused before it gets there. Fails with "Erreur ouverture URL: {error}".
Outcome<void> open_url(const std::string& url, const UrlOpener& opener);
