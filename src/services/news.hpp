// The server's news page, handed to the page as text; the page interprets it.
#pragma once

#include <string>

#include "core/deployment.hpp"
#include "core/outcome.hpp"

// One fresh request to {server}/breaking-news/ per call: no retry, no cache, at most
// byte_limits::news bytes. Fails with
// "Erreur récupération actualités: {error}".
Outcome<std::string> read_news(const Deployment& deployment);
