#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"

namespace {

struct Call {
  bool handled = false;
  std::future<Answer> answer;
};

Call call(const Dispatcher& d, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  Call c;
  c.answer = promise->get_future();
  c.handled = d.dispatch(name, args, [promise](Answer a) { promise->set_value(std::move(a)); }, nullptr);
  return c;
}

Answer wait(Call& c) {
  EXPECT_EQ(c.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return c.answer.get();
}

std::shared_ptr<const CommandContext> context_in(const std::filesystem::path& folder) {
  auto ctx = std::make_shared<CommandContext>();
  ctx->launcher_folder = [folder]() -> Outcome<std::filesystem::path> { return folder; };
  return ctx;
}

Dispatcher launcher_dispatcher() {
  return Dispatcher(launcher_commands(context_in(std::filesystem::temp_directory_path())),
                    std::make_shared<TaskRunner>());
}

}  // namespace

TEST(Dispatcher, KnowsExactlyTheTenCommandNames) {
  const auto table = launcher_commands(context_in("/"));
  std::vector<std::string> names;
  for (const auto& c : table) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"open_url", "read_news", "launch_game", "check_client",
                                             "check_updates", "update_client", "open_devtools",
                                             "install_client", "get_update_details",
                                             "get_manifest_debug"}));
}

TEST(Dispatcher, UnknownNamesAndOtherLetterCasesAreNotHandled) {
  const auto d = launcher_dispatcher();
  for (const char* name : {"check_Client", "CHECK_CLIENT", "checkClient", "", "check_client "}) {
    auto c = call(d, name);
    EXPECT_FALSE(c.handled) << name;
    // The responder was dropped without an answer: the shell answers with the not-found text.
    EXPECT_THROW(c.answer.get(), std::future_error) << name;
  }
  EXPECT_EQ(command_not_found_text("check_Client"), "Command check_Client not found");
}

TEST(Dispatcher, OpenUrlRefusesAMissingOrNonStringUrl) {
  const auto d = launcher_dispatcher();
  struct Case {
    nlohmann::json args;
    std::string text;
  } cases[] = {
      {nlohmann::json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {{{"url", 5}},
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {{{"url", nullptr}},
       "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
  };
  for (const auto& k : cases) {
    auto c = call(d, "open_url", k.args);
    ASSERT_TRUE(c.handled);
    const Answer a = wait(c);
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.json, json_string(k.text));
  }
}

TEST(Dispatcher, SynchronousCommandsAnswerBeforeReturnAndIgnoreExtraArguments) {
  const auto d = launcher_dispatcher();
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"x", 1}, {"url", 2}}}) {
    auto c = call(d, "open_devtools", args);
    ASSERT_TRUE(c.handled);
    ASSERT_EQ(c.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    const Answer a = c.answer.get();
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.json, "null");
  }
}

TEST(TaskRunner, WorkerFailuresBecomePrefixedTextsAndLaterCallsStillAnswer) {
  const auto throwing_with_text = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&)
      -> Outcome<JsonRecord> { throw std::runtime_error("disque \"plein\"\nfin"); };
  const auto throwing_bare = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&)
      -> Outcome<JsonRecord> { throw 42; };
  const auto ok = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&) -> Outcome<JsonRecord> {
    return JsonRecord(true);
  };
  Dispatcher d({{"install_client", CommandKind::long_running, "Erreur thread installation: ", throwing_with_text},
                {"read_news", CommandKind::long_running, "Erreur thread récupération actualités: ", throwing_bare},
                {"check_updates", CommandKind::long_running, "Erreur thread check updates: ", ok}},
               std::make_shared<TaskRunner>());

  auto first = call(d, "install_client");
  const Answer a = wait(first);
  EXPECT_FALSE(a.success);
  EXPECT_EQ(nlohmann::json::parse(a.json).get<std::string>(),
            "Erreur thread installation: task 1 panicked with message \"disque \\\"plein\\\"\\nfin\"");

  auto second = call(d, "read_news");
  EXPECT_EQ(nlohmann::json::parse(wait(second).json).get<std::string>(),
            "Erreur thread récupération actualités: task 2 panicked");

  auto third = call(d, "check_updates");
  const Answer later = wait(third);
  EXPECT_TRUE(later.success);
  EXPECT_EQ(later.json, "true");
  EXPECT_EQ(cancelled_text(7), "task 7 was cancelled");
}

TEST(TaskRunner, LongCommandsRunConcurrentlyAndDoNotBlockTheCaller) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  const auto waits = [open](const nlohmann::json&, const std::shared_ptr<AppHandle>&) -> Outcome<JsonRecord> {
    open.wait();
    return JsonRecord("fini");
  };
  Dispatcher d({{"read_news", CommandKind::long_running, "p: ", waits}}, std::make_shared<TaskRunner>());
  auto one = call(d, "read_news");
  auto two = call(d, "read_news");
  ASSERT_TRUE(one.handled && two.handled);
  // Both are pending while their workers wait: dispatch returned without waiting for them.
  EXPECT_EQ(one.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate->set_value();
  EXPECT_EQ(wait(one).json, "\"fini\"");
  EXPECT_EQ(wait(two).json, "\"fini\"");
}
