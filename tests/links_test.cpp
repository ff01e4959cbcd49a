/*
 * Checks which addresses open_url() hands to the desktop and which it refuses. The opener is
 * passed in as a function, so RecordingOpener can note each address and choose the answer without
 * starting a browser. The first two tests call open_url() directly; the last goes through the
 * command dispatcher and looks at the JSON that comes back.
 */
#include "services/links.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/commands.hpp"

namespace {

// Stands in for the desktop's default handler: records what it was handed.
struct RecordingOpener {
  std::vector<std::string> opened;
  // Read through this at each call, so changing it later also affects an opener already handed
  // out. The recorder must therefore outlive its openers.
  Outcome<void> answer = {};
  UrlOpener opener() {
    return [this](const std::string& url) -> Outcome<void> {
      opened.push_back(url);
      return answer;
    };
  }
};

}  // namespace

TEST(Links, WebAddressesReachTheHandlerAsTheirParsedSerialisation) {
  const struct {
    const char* given;
    const char* handed;
  } cases[] = {
      {"https://discord.gg/vortelund", "https://discord.gg/vortelund"},
      {"http://vote.example/serveur?id=42&ref=launcher#haut",
       "http://vote.example/serveur?id=42&ref=launcher#haut"},
      {"HTTPS://Example.COM/Don%20Page", "https://example.com/Don%20Page"},
      {"https://user@example.com:8443/a/../b", "https://user@example.com:8443/b"},
      {"https://example.com/chemin avec blancs", "https://example.com/chemin%20avec%20blancs"},
      {"https://exemple.fr/caf\xc3\xa9", "https://exemple.fr/caf%C3%A9"},
      {"https://example.com/a\"b'c", "https://example.com/a%22b'c"},
      {"https://example.com/a\\..\\b", "https://example.com/b"},
      {"https://example.com/\xe2\x80\xaetxt.exe", "https://example.com/%E2%80%AEtxt.exe"},
      {"https://example.com/?q=\"x y\"", "https://example.com/?q=%22x%20y%22"},
  };
  // The handler gets the parsed form, not the text as given: the host is lower-cased, and blanks,
  // double quotes and non-ASCII bytes are percent-encoded. For https a backslash counts as a
  // slash, so "/a\..\b" becomes "/a/../b" and then "/b".
  for (const auto& c : cases) {
    RecordingOpener handler;
    const auto opened = open_url(c.given, handler.opener());
    ASSERT_TRUE(opened) << c.given << ": " << opened.error();
    EXPECT_EQ(handler.opened, std::vector<std::string>{c.handed}) << c.given;
  }
}

TEST(Links, AnythingButAnAbsoluteWebAddressIsRefusedAndNothingStarts) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"file:///etc/passwd", "only http and https addresses are opened"},
      {"javascript:alert(1)", "only http and https addresses are opened"},
      {"vortelund-custom://run?cmd=calc", "only http and https addresses are opened"},
      {"ftp://example.com/fichier", "only http and https addresses are opened"},
      {"mailto:contact@example.com", "only http and https addresses are opened"},
      {"/usr/bin/xterm", "relative URL without a base"},
      {"C:\\Windows\\System32\\calc.exe", "only http and https addresses are opened"},
      {"example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://exa mple.com/", "invalid domain character"},
      {" https://example.com/", "blank or control character in the address"},
      {"https://example.com/ ", "blank or control character in the address"},
      {"ht\ttps://example.com/", "blank or control character in the address"},
      {"https://example.com/\n--option", "blank or control character in the address"},
  };
  // "C:\Windows..." fails on its scheme, since "C:" parses as one, while "example.com" has none
  // and counts as relative. Outer blanks, tabs and newlines are refused outright, although
  // standard URL parsing would strip them; a blank within a path is merely encoded, as the test
  // above shows.
  for (const auto& c : cases) {
    RecordingOpener handler;
    const auto opened = open_url(c.url, handler.opener());
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error(), std::string("Erreur ouverture URL: ") + c.error) << c.url;
    EXPECT_TRUE(handler.opened.empty()) << c.url;
  }
}

TEST(Links, TheHandlersFailureIsReportedAndTheCommandAnswersNull) {
  RecordingOpener handler;
  auto ctx = std::make_shared<CommandContext>();
  ctx->url_opener = handler.opener();
  const Dispatcher d(launcher_commands(ctx), std::make_shared<TaskRunner>());
  // Turns the callback into a return value by waiting on a future; if the callback never ran,
  // get() would wait forever. EXPECT is used because ASSERT can't return from a lambda that yields
  // a value.
  const auto call = [&](const std::string& url) {
    std::promise<Answer> answer;
    EXPECT_TRUE(d.dispatch(
        "open_url", {{"url", url}}, [&](Answer a) { answer.set_value(a); }, nullptr));
    return answer.get_future().get();
  };

  const Answer first = call("https://vortelund.example/vote");
  EXPECT_TRUE(first.success);
  // A command with no result still answers valid JSON.
  EXPECT_EQ(first.json, "null");
  // A second address while the browser is open is handed over the same way.
  EXPECT_TRUE(call("https://vortelund.example/donate").success);
  EXPECT_EQ(handler.opened, (std::vector<std::string>{"https://vortelund.example/vote",
                                                      "https://vortelund.example/donate"}));

  // Takes effect although the context already holds the opener.
  handler.answer = failure("No application is registered as handling this file");
  const Answer refused = call("https://vortelund.example/discord");
  EXPECT_FALSE(refused.success);
  // A failure also travels as JSON, so the expected text is quoted by json_string().
  EXPECT_EQ(
      refused.json,
      json_string("Erreur ouverture URL: No application is registered as handling this file"));
}
