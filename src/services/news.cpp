/*
 * Fetches the news text with a client built for this one call and puts French context before any
 * failure.
 */
#include "services/news.hpp"

#include "net/byte_limits.hpp"
#include "net/http_client.hpp"

Outcome<std::string> read_news(const Deployment& deployment) {
  net::HttpClient client(deployment);
  auto text = client.get_text(deployment.server_url + "/breaking-news/", byte_limits::news);
  if (!text) return failure("Erreur récupération actualités: " + text.error());
  return text;
}
