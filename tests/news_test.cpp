/*
 * Runs read_news against a local test server that plays good, failing and stalled answers, then
 * against an address meant to be unreachable. Success must give the exact text in UTF-8, and
 * failure one message with a fixed prefix.
 */
#include <gtest/gtest.h>

#include "services/news.hpp"
#include "support/test_server.hpp"

TEST(ReadNews, AnswersTheWholeDecodedBodyOrOnePrefixedFailure) {
  TestServer server;
  Deployment d = server.deployment();
  // The stalled body ends at this limit.
  d.limits.read = std::chrono::milliseconds(2'000);
  // For a failure, `expected` holds only the prefix of the message. In the first row the latin-1
  // byte 0xE9 must come back as the two UTF-8 bytes of "é".
  struct Case {
    const char* what;
    TestRoute route;
    Outcome<std::string> expected;
  } cases[] = {
      {"latin-1 page", {.body = "Real players online: 5\nActu Serveur: \xE9t\xE9", .content_type = "text/plain; charset=ISO-8859-1"},
       std::string("Real players online: 5\nActu Serveur: été")},
      {"empty body is news too", {.body = ""}, std::string()},
      {"error page is no news", {.status = 404, .body = "Actu Serveur: page d'erreur"},
       failure("Erreur récupération actualités: ")},
      {"stalled body", {.body = "0123456789", .stall_after = 3}, failure("Erreur récupération actualités: ")},
  };
  for (const auto& c : cases) {
    server.route("/breaking-news/", c.route);
    const auto got = read_news(d);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_TRUE(got.error().starts_with(c.expected.error())) << c.what << ": " << got.error();
      // The message must go on after the prefix, so that it also gives a cause.
      EXPECT_GT(got.error().size(), c.expected.error().size()) << c.what;
    }
  }
  const auto before = server.requests().size();
  server.route("/breaking-news/", {.body = "x"});
  ASSERT_TRUE(read_news(d));
  ASSERT_TRUE(read_news(d));
  // Two reads make two requests: the first answer is not reused for the second.
  EXPECT_EQ(server.requests().size(), before + 2);
}

TEST(ReadNews, UnreachableServerFails) {
  Deployment d;
  d.server_url = "https://127.0.0.1:9";
  const auto got = read_news(d);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Erreur récupération actualités: ")) << got.error();
}
