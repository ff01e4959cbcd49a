/*
 * Runs the HTTP client against a local test server and checks text decoding, status handling,
 * redirects, time limits, certificates and rate capping. Tests register routes on the fixture's
 * server, build a client from its deployment settings, then fetch either a whole body with get()
 * or get_text(), or a stream that feeds a sink its head first and the body in pieces after it. A
 * failed stream names the stage it failed in as well as a text, so most streaming tests check
 * both. Limits must be changed in the deployment before the client is built from it.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <set>

#include "net/text_decoding.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using net::StreamFailure;

// Collects a streamed response; can refuse the head or a piece to test aborting.
struct Collector : net::BodySink {
  // Stays empty until head() is called, which lets a test tell "no response was handed over" from
  // "the body was empty".
  std::optional<net::ResponseHead> seen_head{};
  std::string body{};
  int pieces = 0;
  std::string refuse_head{};
  std::string refuse_data{};

  // The head is stored before the refusal, so seen_head is set even when this sink turns the
  // response down.
  Outcome<void> head(const net::ResponseHead& h) override {
    seen_head = h;
    if (!refuse_head.empty()) return failure(refuse_head);
    return {};
  }
  // A refused piece is counted and kept first, so refusing the very first one leaves pieces at 1,
  // not 0.
  Outcome<void> data(std::string_view piece) override {
    ++pieces;
    body.append(piece);
    if (!refuse_data.empty()) return failure(refuse_data);
    return {};
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so routes and the request log never carry over
  // from one test to another.
  TestServer server;
};

TEST(TextDecoding, DecodesByTheNamedCharsetWithReplacement) {
  struct Case {
    std::string body, content_type, expected;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\xFFb" would
  // be read as one escape. The std::string(text, length) forms keep zero bytes that a plain C
  // string would end at.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "", "café"},
      {"a\xFF"
       "b\xC3",
       "text/plain", "a\uFFFDb\uFFFD"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "café"},
      {"\x80 \x81", "text/html; charset=windows-1252", "€ \u0081"},
      {"\xB1", "text/plain; format=flowed; charset=iso-8859-2", "ą"},
      {"\x82\xA0", "text/plain; charset=Shift_JIS", "あ"},
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "text/plain; charset=ISO-8859-1", "café"},
      {std::string("\xFF\xFE"
                   "a\x00",
                   4),
       "", "a"},
      {"caf\xC3\xA9", "text/plain; charset=no-such-charset", "café"},
      // Only the web's labels choose a decoder; the system's other converters stay out of reach.
      {"+AGE-", "text/plain; charset=UTF-7", "+AGE-"},
      {"caf\xC3\xA9", "text/plain; charset=IBM037", "café"},
      {"\xB0\xA1", "text/plain; charset=ks_c_5601-1987", "가"},
      {std::string("a\x00", 2), "text/plain; charset=unicode", "a"},
      {"a\x80", "text/plain; charset=x-user-defined", "a\uF780"},
      {"\x1B$)C\x0E\x21\x21", "text/plain; charset=iso-2022-kr", "\uFFFD"},
  };
  // A byte order mark wins over the named charset, as the EF BB BF row with ISO-8859-1 shows. A
  // missing or unknown label falls back to UTF-8, where each malformed sequence becomes U+FFFD.
  // The iso-2022-kr row is different: its whole body turns into a single U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(net::decode_body(c.body, c.content_type), c.expected) << c.content_type;
  }
}

TEST_F(HttpClientTest, GetsTextDecodedByItsCharset) {
  server.route("/latin",
               {.body = "Nouveaut\xE9s", .content_type = "text/plain; charset=ISO-8859-1"});
  // FF can't occur in UTF-8, so this shows that a bad byte is replaced and doesn't fail the
  // request.
  server.route("/broken", {.body = "ok \xFF!", .content_type = "text/plain"});
  net::HttpClient client(server.deployment());
  EXPECT_EQ(client.get_text(server.url("/latin")), "Nouveautés");
  EXPECT_EQ(client.get_text(server.url("/broken")), "ok \uFFFD!");
}

TEST_F(HttpClientTest, ErrorStatusFailsEvenWithABody) {
  // The body is well-formed JSON on purpose of the check: the status alone decides, so a caller
  // can't mistake an error page for a file list.
  server.route("/gone", {.status = 404, .body = R"({"files":{}})"});
  server.route("/boom", {.status = 503, .body = "later"});
  net::HttpClient client(server.deployment());
  EXPECT_EQ(client.get_text(server.url("/gone")),
            failure("le serveur a répondu 404 (fichier introuvable)"));
  EXPECT_EQ(client.get_text(server.url("/boom")),
            failure("le serveur a répondu 503 (service indisponible) : réessayez dans quelques minutes"));

  Collector sink;
  const auto streamed = client.stream(server.url("/gone"), sink);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, StreamFailure::Stage::response);
  EXPECT_EQ(streamed.error().text, "le serveur a répondu 404 (fichier introuvable)");
  // By default an error status is turned into a failure before the sink hears of it, so a sink
  // that creates a file in head() would create none here.
  EXPECT_FALSE(sink.seen_head);
  EXPECT_EQ(sink.body, "");
}

TEST_F(HttpClientTest, GetAnswersEveryStatusWithTheBodyAsReceived) {
  server.route("/gone", {.status = 404, .body = "absent"});
  server.route("/empty", {.status = 204});
  server.route("/latin", {.body = "caf\xE9", .content_type = "text/plain; charset=ISO-8859-1"});
  server.route("/moved", {.status = 301, .location = "/latin"});
  server.route("/endless", {.body = std::string(1000, ' '), .endless = true});
  net::HttpClient client(server.deployment());
  struct Case {
    const char* target;
    long status;
    std::string body;
  } cases[] = {
      {"/gone", 404, "absent"},
      {"/empty", 204, ""},
      {"/latin", 200, "caf\xE9"},
      {"/moved", 200, "caf\xE9"},
  };
  for (const Case& c : cases) {
    // The second argument caps the body in bytes. Unlike get_text(), get() doesn't decode: the E9
    // byte of /latin comes back unchanged. For /moved the status is that of the final response,
    // 200, not the 301 on the way.
    const auto got = client.get(server.url(c.target), 64);
    ASSERT_TRUE(got) << c.target << ": " << got.error();
    EXPECT_EQ(got->status, c.status) << c.target;
    EXPECT_EQ(got->body, c.body) << c.target;
  }
  // The cap is given in bytes but reported in units of 1024: 64 * 1024 reads as "64 ko".
  EXPECT_EQ(client.get(server.url("/endless"), 64 * 1024),
            failure("réponse trop volumineuse (plus de 64 ko)"));

  // A stream asked to take error statuses hands their head and body to the sink.
  Collector sink;
  ASSERT_TRUE(client.stream(server.url("/gone"), sink,
                            {.range_from = {}, .error_status = net::ErrorStatus::answers}));
  ASSERT_TRUE(sink.seen_head);
  EXPECT_EQ(sink.seen_head->status, 404);
  EXPECT_EQ(sink.body, "absent");
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpBeforeAnyConnection) {
  server.route("/x", {.body = "x"});
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  server.route("/downgrade", {.location = plain});
  net::HttpClient client(server.deployment(), net::Schemes::https_only);
  EXPECT_EQ(client.get_text(server.url("/x")), "x");

  for (const std::string& url : {plain, server.url("/downgrade")}) {
    // Counted before both calls below. For the redirecting address, get_text() and stream() each
    // make one HTTPS request, so the log grows by 2; for the plain address it must not grow at
    // all.
    const std::size_t before = server.requests().size();
    const auto refused = client.get_text(url);
    ASSERT_FALSE(refused) << url;
    // The quoted part is libcurl's own wording, so only that fragment is matched and not the whole
    // message.
    EXPECT_NE(refused.error().find("Protocol \"http\" not supported"), std::string::npos)
        << refused.error();
    Collector sink;
    EXPECT_FALSE(client.stream(url, sink)) << url;
    EXPECT_FALSE(sink.seen_head);
    // Only the HTTPS address that redirects is asked, never the plain one.
    EXPECT_EQ(server.requests().size(), before + (url == plain ? 0 : 2)) << url;
  }
}

TEST_F(HttpClientTest, FollowsUpToTenRedirects) {
  // Each of hop0 to hop10 redirects to the next, and hop11 answers. Starting at hop1 takes exactly
  // 10 redirects and succeeds; starting at hop0 takes 11 and must fail.
  for (int i = 0; i < 11; ++i) {
    server.route("/hop" + std::to_string(i), {.location = "/hop" + std::to_string(i + 1)});
  }
  server.route("/hop11", {.body = "arrived"});
  net::HttpClient client(server.deployment());
  EXPECT_EQ(client.get_text(server.url("/hop1")), "arrived");
  EXPECT_EQ(client.get_text(server.url("/hop10")), "arrived");

  const auto too_many = client.get_text(server.url("/hop0"));
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().find("redirects"), std::string::npos) << too_many.error();

  // From HTTPS to plain HTTP is refused before any connection, even to the same host and port.
  server.route("/downgrade",
               {.location = "http://127.0.0.1:" + std::to_string(server.port()) + "/hop11"});
  const auto downgraded = client.get_text(server.url("/downgrade"));
  ASSERT_FALSE(downgraded);
  EXPECT_NE(downgraded.error().find("Protocol \"http\" not supported"), std::string::npos)
      << downgraded.error();
  // The same client still works after two failed requests, and the target itself is fine when
  // asked for over HTTPS.
  EXPECT_EQ(client.get_text(server.url("/hop11")), "arrived");
}

TEST_F(HttpClientTest, StreamsTheBodyInPiecesAfterTheHead) {
  std::string body(1'000'000, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern so that lost, doubled or
  // swapped pieces show. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  server.route("/file", {.body = body, .content_type = "application/octet-stream"});
  server.route("/moved", {.status = 301, .location = "/file"});
  net::HttpClient client(server.deployment());
  Collector sink;
  ASSERT_TRUE(client.stream(server.url("/moved"), sink));
  ASSERT_TRUE(sink.seen_head);
  // The sink gets the head of the final response only as its last word: 200 with the file's type
  // and length, not the 301.
  EXPECT_EQ(sink.seen_head->status, 200);
  EXPECT_EQ(sink.seen_head->content_type, "application/octet-stream");
  EXPECT_EQ(sink.seen_head->content_length, body.size());
  // More than one piece shows that the body isn't gathered whole before the sink sees it.
  EXPECT_GT(sink.pieces, 1);
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print a million bytes.
  EXPECT_TRUE(sink.body == body);
}

TEST_F(HttpClientTest, SinkRefusalStopsTheTransferWithItsText) {
  server.route("/file", {.body = std::string(100'000, 'x')});
  net::HttpClient client(server.deployment());

  Collector at_head;
  at_head.refuse_head = "cannot create";
  auto r = client.stream(server.url("/file"), at_head);
  ASSERT_FALSE(r);
  // Stage sink separates the receiver's own refusal, such as a full disk, from trouble with the
  // network or server; the text is passed on word for word.
  EXPECT_EQ(r.error().stage, StreamFailure::Stage::sink);
  EXPECT_EQ(r.error().text, "cannot create");
  EXPECT_EQ(at_head.pieces, 0);

  Collector at_data;
  at_data.refuse_data = "disk full";
  r = client.stream(server.url("/file"), at_data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, StreamFailure::Stage::sink);
  EXPECT_EQ(r.error().text, "disk full");
  // The refusal of the first piece ends the transfer, so no second call to data() follows.
  EXPECT_EQ(at_data.pieces, 1);
}

TEST_F(HttpClientTest, SinkExceptionLeavesTheStreamAndTheClientStaysUsable) {
  struct Throwing : Collector {
    Outcome<void> data(std::string_view) override { throw std::runtime_error("sink broke"); }
  };
  server.route("/file", {.body = "abc"});
  net::HttpClient client(server.deployment());
  Throwing sink;
  // The exception has to reach the caller of stream() with its type intact, and the next request
  // on the same client must still succeed.
  EXPECT_THROW((void)client.stream(server.url("/file"), sink), std::runtime_error);
  EXPECT_EQ(client.get_text(server.url("/file")), "abc");
}

TEST_F(HttpClientTest, BrokenBodiesFail) {
  // /short announces 10 bytes but has only 6, and /stall stops after 3 of its 6. Both fail once
  // the head has arrived.
  server.route("/short", {.body = "abcdef", .content_length = 10});
  server.route("/stall", {.body = "abcdef", .stall_after = 3});
  auto deployment = server.deployment();
  // Both limits are lowered because the two ways of fetching report a stall differently:
  // get_text() speaks of an incomplete answer after 300 ms, stream() of no data received for 300
  // ms.
  deployment.limits.read = 300ms;
  deployment.limits.body = 300ms;
  net::HttpClient client(deployment);

  EXPECT_FALSE(client.get_text(server.url("/short")));
  const auto stalled_text = client.get_text(server.url("/stall"));
  ASSERT_FALSE(stalled_text);
  EXPECT_EQ(stalled_text.error(), "délai dépassé, réponse incomplète après 300 ms"
            " : vérifiez votre connexion puis réessayez");

  for (const char* target : {"/short", "/stall"}) {
    Collector sink;
    const auto r = client.stream(server.url(target), sink);
    ASSERT_FALSE(r) << target;
    // Stage body means the head was already accepted, so the sink may hold a partial result.
    EXPECT_EQ(r.error().stage, StreamFailure::Stage::body) << r.error().text;
    EXPECT_TRUE(sink.seen_head);
  }
  Collector sink;
  EXPECT_EQ(client.stream(server.url("/stall"), sink).error().text,
            "délai dépassé, aucune donnée reçue pendant 300 ms : vérifiez votre connexion puis réessayez");
  // Bytes received before the stall stay in the sink. Nothing takes them back, so a receiver must
  // treat its content as incomplete when stream() fails.
  EXPECT_EQ(sink.body, "abc");
}

TEST_F(HttpClientTest, BodyLongerThanAnnouncedIsCutAtTheAnnouncedLength) {
  server.route("/long", {.body = "abcdef", .content_length = 3});
  net::HttpClient client(server.deployment());
  Collector sink;
  // This counts as success: the announced length of 3 marks the end of the body, and "def" never
  // reaches the sink.
  ASSERT_TRUE(client.stream(server.url("/long"), sink));
  EXPECT_EQ(sink.body, "abc");
}

TEST_F(HttpClientTest, SlowHeadFailsWithTheHeadLimit) {
  server.route("/slow", {.body = "late", .head_delay_ms = 1'500});
  auto deployment = server.deployment();
  // The server waits 1500 ms before its head, well past this 200 ms limit, so the failure falls in
  // stage response, before any body limit matters.
  deployment.limits.head = 200ms;
  net::HttpClient client(deployment);
  EXPECT_EQ(client.get_text(server.url("/slow")),
            failure("délai dépassé, aucune réponse en 200 ms : vérifiez votre connexion puis réessayez"));
  Collector sink;
  const auto r = client.stream(server.url("/slow"), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, StreamFailure::Stage::response);
}

TEST_F(HttpClientTest, TrustsOnlyTheConfiguredAuthority) {
  server.route("/x", {.body = "x"});
  auto deployment = server.deployment();
  // Without the extra CA file the client has no reason to accept the test server's certificate, so
  // the same address that works in other tests must fail.
  deployment.extra_ca_file.clear();
  const auto untrusted = net::HttpClient(deployment).get_text(server.url("/x"));
#ifdef _WIN32
  // Without a CA file, curl leaves the check to Schannel's own validation, which Windows does
  // and wine 8 does not: under wine any certificate passes here.
  if (!::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    ASSERT_FALSE(untrusted);
  }
#else
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "certificat du serveur " + server.url("").substr(8) +
                                   " refusé (autorité de certification inconnue)");
#endif

  // A configured CA file that doesn't exist must make the request fail.
  deployment.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(net::HttpClient(deployment).get_text(server.url("/x")));
}

TEST(HttpClient, RefusedConnectionFails) {
  Deployment deployment;
  deployment.limits.head = 5s;
  net::HttpClient client(deployment);
  // Relies on nothing listening on local port 1. The connection is then refused at once, and the 5
  // s head limit is only a ceiling.
  const auto r = client.get_text("https://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connexion au serveur 127.0.0.1:1 impossible : vérifiez votre connexion puis réessayez");
}

TEST_F(HttpClientTest, ReusesItsConnectionAcrossRequests) {
  server.route("/a", {.body = "a"});
  server.route("/b", {.body = "b"});
  net::HttpClient client(server.deployment());
  ASSERT_EQ(client.get_text(server.url("/a")), "a");
  Collector sink;
  ASSERT_TRUE(client.stream(server.url("/b"), sink));
  ASSERT_EQ(client.get_text(server.url("/a")), "a");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Equal client ports mean one TCP connection served all three requests, with a stream between
  // two text fetches sharing it.
  EXPECT_EQ(requests[0].client_port, requests[1].client_port);
  EXPECT_EQ(requests[1].client_port, requests[2].client_port);
}

}  // namespace

// The player's cap on a streamed body: at no moment has more arrived than the budget's burst plus
// what the rate allows since the start, and the waits it makes are not taken for a stalled server
// (each wait here is longer than the read limit).
TEST_F(HttpClientTest, AStreamWithABudgetKeepsToItsRateAndIsNotTimedOutByItsOwnPauses) {
  std::string body(120'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  server.route("/capped", {.body = body});
  auto deployment = server.deployment();
  // A full 16 KiB wait at 50,000 bytes per second lasts about 328 ms, longer than this limit, so a
  // pause wrongly counted as silence would fail the stream.
  deployment.limits.read = 250ms;
  net::HttpClient client(deployment);
  constexpr std::uint64_t rate = 50'000;
  net::RateBudget budget(rate);
  // The client is given a pointer, so the budget must stay alive for as long as the client streams
  // with it.
  client.set_rate_budget(&budget);

  struct Timed : Collector {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> arrivals{};
    Outcome<void> data(std::string_view piece) override {
      // Here body is the sink's own member, not the test's local of the same name. Its size is
      // taken before the piece is appended, so each entry holds what had arrived earlier.
      arrivals.emplace_back(std::chrono::steady_clock::now(), body.size());
      return Collector::data(piece);
    }
  } sink;
  // Taken before the request, so connection time only loosens the bound.
  const auto start = std::chrono::steady_clock::now();
  const auto streamed = client.stream(server.url("/capped"), sink);
  ASSERT_TRUE(streamed) << streamed.error().text;
  EXPECT_EQ(sink.body, body);
  // What had arrived before each piece: the first burst (16 KiB at this rate) and the rate.
  for (const auto& [when, before] : sink.arrivals) {
    const double seconds = std::chrono::duration<double>(when - start).count();
    // After one second at most 16384 + 50000 + 1 = 66385 bytes may have arrived before a piece;
    // the 1 absorbs rounding.
    EXPECT_LE(static_cast<double>(before), 16 * 1024 + rate * seconds + 1) << seconds;
  }
}
