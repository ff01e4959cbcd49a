/*
 * Checks how a command travels from a name and JSON arguments to an Answer. The helper call()
 * gives dispatch a responder that fulfils a promise, and wait() collects the result from the
 * matching future, so commands of the window thread and of workers are tested the same way. Some
 * tests take the launcher's real table, others small tables whose handlers throw, block or note
 * that they ran. The last two go below the dispatcher, to the bounded pool of TaskRunner and to
 * the HTTP client's refusal on a marked thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <future>
#include <memory>
#include <stdexcept>

#include "net/http_client.hpp"
#include "net/thread_rules.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "support/temp_folder.hpp"

namespace {

// Keeps the two results of a dispatch apart: whether the name was taken, known at once, and the
// answer, which may come later or not at all.
struct Call {
  bool handled = false;
  std::future<Answer> answer;
};

// The promise is shared because std::promise cannot be copied, while a lambda holding a shared_ptr
// to it can. Once the last copy of an unused responder is gone, the future reports a broken
// promise, which the test of unknown names relies on.
Call call(const Dispatcher& d, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  Call c;
  c.answer = promise->get_future();
  c.handled = d.dispatch(name, args, [promise](Answer a) { promise->set_value(std::move(a)); }, nullptr);
  return c;
}

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns an Answer. Taking the result empties the future, so a Call can be waited
// for once.
Answer wait(Call& c) {
  EXPECT_EQ(c.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return c.answer.get();
}

// Sets just the launcher folder; the other members keep their defaults. The path is copied into
// the lambda, so the context can outlive the argument.
std::shared_ptr<const CommandContext> context_in(const std::filesystem::path& folder) {
  auto ctx = std::make_shared<CommandContext>();
  ctx->launcher_folder = [folder]() -> Outcome<std::filesystem::path> { return folder; };
  return ctx;
}

// Builds a new TaskRunner each time, so tests share neither workers nor task numbers.
Dispatcher launcher_dispatcher() {
  return Dispatcher(launcher_commands(context_in(std::filesystem::temp_directory_path())),
                    std::make_shared<TaskRunner>());
}

}  // namespace

TEST(Dispatcher, KnowsExactlyTheCommandNames) {
  const auto table = launcher_commands(context_in("/"));
  std::vector<std::string> names;
  for (const auto& c : table) names.push_back(c.name);
  // Comparing vectors checks the order as well as the names, so a command that is added, renamed
  // or moved in the table must be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"open_url", "read_news", "launch_game", "check_client",
                                             "check_updates", "update_client", "open_devtools",
                                             "install_client", "repair_client",
                                             "set_download_limit", "get_download_limit",
                                             "pause_download", "get_update_details",
                                             "get_manifest_debug"}));
}

TEST(Dispatcher, UnknownNamesAndOtherLetterCasesAreNotHandled) {
  const auto d = launcher_dispatcher();
  // Matching is exact: another case, a missing underscore, an empty name and a trailing blank each
  // make a different name.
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
    // A failure travels as a JSON string too, so the expected text is encoded before the
    // comparison.
    EXPECT_EQ(a.json, json_string(k.text));
  }
}

TEST(Dispatcher, SynchronousCommandsAnswerBeforeReturnAndIgnoreExtraArguments) {
  const auto d = launcher_dispatcher();
  // The second set holds a url of the wrong type. It does no harm here, because open_devtools has
  // no rule for that argument.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"x", 1}, {"url", 2}}}) {
    auto c = call(d, "open_devtools", args);
    ASSERT_TRUE(c.handled);
    // A wait of zero merely looks at the state, so it fails if the answer were still on its way
    // from another thread.
    ASSERT_EQ(c.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    const Answer a = c.answer.get();
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.json, "null");
  }
}

TEST(TaskRunner, WorkerFailuresBecomePrefixedTextsAndLaterCallsStillAnswer) {
  // The quotes and the line break in this message show how the text is escaped on its way into the
  // answer.
  const auto throwing_with_text = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&)
      -> Outcome<JsonRecord> { throw std::runtime_error("disque \"plein\"\nfin"); };
  // An int is not a std::exception, so there is no message to read and the expected text ends
  // after "panicked".
  const auto throwing_bare = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&)
      -> Outcome<JsonRecord> { throw 42; };
  const auto ok = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&) -> Outcome<JsonRecord> {
    return JsonRecord(true);
  };
  // Each entry gives the name, the thread, the prefix for worker failures and the handler. The
  // network flag and the required arguments are left at their defaults.
  Dispatcher d({{"install_client", CommandThread::worker, "Erreur thread installation: ", throwing_with_text},
                {"read_news", CommandThread::worker, "Erreur thread récupération actualités: ", throwing_bare},
                {"check_updates", CommandThread::worker, "Erreur thread check updates: ", ok}},
               std::make_shared<TaskRunner>());

  auto first = call(d, "install_client");
  const Answer a = wait(first);
  EXPECT_FALSE(a.success);
  // Parsing removes the JSON layer of the answer. The backslashes that remain belong to the text
  // itself, which quotes the message in escaped form.
  EXPECT_EQ(nlohmann::json::parse(a.json).get<std::string>(),
            "Erreur thread installation: task 1 panicked with message \"disque \\\"plein\\\"\\nfin\"");

  auto second = call(d, "read_news");
  // The number went from 1 to 2 because both calls share one TaskRunner, which counts its tasks
  // across commands.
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
  // The shared_future is captured by value, and both workers can wait on it; a single set_value on
  // the gate then releases them together.
  const auto waits = [open](const nlohmann::json&, const std::shared_ptr<AppHandle>&) -> Outcome<JsonRecord> {
    open.wait();
    return JsonRecord("fini");
  };
  Dispatcher d({{"read_news", CommandThread::worker, "p: ", waits}}, std::make_shared<TaskRunner>());
  auto one = call(d, "read_news");
  auto two = call(d, "read_news");
  ASSERT_TRUE(one.handled && two.handled);
  // Both are pending while their workers wait: dispatch returned without waiting for them.
  EXPECT_EQ(one.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The gate must open before the waits below, since neither worker can answer until it does.
  gate->set_value();
  EXPECT_EQ(wait(one).json, "\"fini\"");
  EXPECT_EQ(wait(two).json, "\"fini\"");
}

TEST(CommandTable, RefusesAWindowThreadEntryThatTalksToTheNetwork) {
  const auto none = [](const nlohmann::json&, const std::shared_ptr<AppHandle>&) -> Outcome<JsonRecord> {
    return JsonRecord();
  };
  // The last field marks the entry as using the network. Together with CommandThread::window, that
  // is the pairing the check refuses.
  CommandTable freezing{{"read_news", CommandThread::window, "", none, true}};
  EXPECT_EQ(check_command_table(freezing),
            failure("la commande read_news parle au réseau et ne peut pas tourner sur le fil de la fenêtre"));
  // The constructor applies the same rule and throws, so such a table cannot become a dispatcher.
  EXPECT_THROW(Dispatcher(freezing, std::make_shared<TaskRunner>()), std::invalid_argument);
  // Both entries would pass by themselves, as the one that uses the network is on a worker. What
  // is refused is the repeated name.
  CommandTable twice{{"a", CommandThread::window, "", none}, {"a", CommandThread::worker, "", none, true}};
  EXPECT_EQ(check_command_table(twice), failure("commande en double: a"));
  EXPECT_TRUE(check_command_table(launcher_commands(context_in("/"))));
}

TEST(CommandTable, TheWindowThreadNeverRunsANetworkCommand) {
  const auto table = launcher_commands(context_in("/"));
  std::vector<std::string> on_workers;
  for (const auto& c : table) {
    // The rule runs one way: a network command must be on a worker, but a command on a worker need
    // not use the network.
    if (c.network) {
      EXPECT_EQ(c.thread, CommandThread::worker) << c.name;
    }
    if (c.thread == CommandThread::worker) on_workers.push_back(c.name);
  }
  EXPECT_EQ(on_workers, (std::vector<std::string>{"read_news", "check_updates", "update_client",
                                                  "install_client", "repair_client",
                                                  "set_download_limit", "get_update_details",
                                                  "get_manifest_debug"}));

  // Every command dispatched from a thread marked as the window's, against a folder with a client
  // and a stored manifest: none may reach the HTTP client there (it would refuse, loudly).
  TempFolder folder;
  folder.write("Wow.exe", "exe");
  folder.write("old-manifest.json", R"({"version":"1","files":[]})");
  auto ctx = std::make_shared<CommandContext>();
  ctx->launcher_folder = [p = folder.path()]() -> Outcome<std::filesystem::path> { return p; };
  // The server address points back at this machine, so requests made by the workers are not sent
  // to a real server.
  ctx->deployment.server_url = "https://127.0.0.1:1";
  ctx->url_opener = [](const std::string&) -> Outcome<void> { return {}; };
  ctx->processes = []() -> Outcome<std::vector<std::string>> { return std::vector<std::string>{}; };
  const Dispatcher d(launcher_commands(ctx), std::make_shared<TaskRunner>());
  // Built with an empty address and searched without its last two characters, so that a refusal
  // naming some other address can still be recognised.
  const std::string refused = net::network_refused_text("");
  // The mark applies to this thread for the life of the object. Workers are not marked, so
  // commands moved to them may still reach the client.
  const net::NoNetworkOnThisThread window_thread;
  for (const auto& c : table) {
    if (c.name == "launch_game" || c.name == "install_client" || c.name == "update_client") continue;
    // The same url goes to every command tried here, and whether it succeeds is not checked. A
    // command that fails for another reason, such as set_download_limit without its number, still
    // passes.
    auto pending = call(d, c.name, {{"url", "https://vortelund.example/"}});
    const Answer answer = wait(pending);
    EXPECT_EQ(answer.json.find(refused.substr(0, refused.size() - 2)), std::string::npos)
        << c.name << ": " << answer.json;
  }
}

TEST(CommandTable, ArgumentRulesAreCheckedBeforeTheHandlerRuns) {
  bool ran = false;
  // A plain bool captured by reference is enough, because a window command runs on the calling
  // thread before dispatch returns.
  const auto handler = [&ran](const nlohmann::json&, const std::shared_ptr<AppHandle>&) -> Outcome<JsonRecord> {
    ran = true;
    return JsonRecord();
  };
  // The last field lists the required arguments. The dispatcher itself refuses a call without url,
  // so this handler needs no check of its own.
  const Dispatcher d({{"open_url", CommandThread::window, "", handler, false, {"url"}}},
                     std::make_shared<TaskRunner>());
  auto missing = call(d, "open_url", {{"href", "x"}});
  EXPECT_EQ(nlohmann::json::parse(wait(missing).json).get<std::string>(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_FALSE(ran);
  auto given = call(d, "open_url", {{"url", "x"}});
  EXPECT_TRUE(wait(given).success);
  EXPECT_TRUE(ran);
}

TEST(TaskRunner, BoundedPoolQueuesBeyondItsWorkersAndJoinAnswersEveryCall) {
  // Two workers for twelve tasks, so most of the tasks have to queue.
  auto pool = std::make_shared<TaskRunner>(2);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 12; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    pool->spawn("p: ",
                [&, i]() -> Outcome<JsonRecord> {
                  const int now = ++running;
                  int seen = most.load();
                  // Raises the recorded maximum without a lock. If another thread changed it
                  // first, the exchange fails and reloads seen, and the loop ends once the stored
                  // value is at least now. With now 2 and seen 1 it stores 2; if 2 is already
                  // there, nothing is written.
                  while (now > seen && !most.compare_exchange_weak(seen, now)) {
                  }
                  // The pause makes tasks overlap, so a pool that ran more than two at once would
                  // show up in the maximum.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                  }
                  --running;
                  return JsonRecord(i);
                },
                [promise](Answer a) { promise->set_value(std::move(a)); });
  }
  // Join returns after the queued tasks have run as well as the started ones. That makes the zero
  // wait below valid, and it ends the tasks' use of the locals they hold by reference.
  pool->join();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answers[i].get().json, std::to_string(i));
  }
  // An upper bound, not an equality: the scheduler may let one worker do more of the work, even
  // all of it.
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(threads.size(), 2u);

  // After the join, a call is answered as cancelled and never runs.
  auto late = std::make_shared<std::promise<Answer>>();
  // The refused call still takes a number: twelve tasks came before it, so it is task 13.
  auto late_answer = late->get_future();
  pool->spawn("Erreur thread check updates: ", []() -> Outcome<JsonRecord> {
    ADD_FAILURE() << "ran after join";
    return JsonRecord();
  }, [late](Answer a) { late->set_value(std::move(a)); });
  EXPECT_EQ(nlohmann::json::parse(late_answer.get().json).get<std::string>(),
            "Erreur thread check updates: task 13 was cancelled");
}

TEST(NetworkGuard, TheHttpClientRefusesAMarkedThreadAtOnce) {
  Deployment deployment;
  net::HttpClient client(deployment);
  const std::string url = "https://127.0.0.1:1/manifest.json";
  {
    // The inner block ends the mark, so the second request below runs on an ordinary thread.
    const net::NoNetworkOnThisThread window_thread;
    EXPECT_EQ(client.get_text(url), failure(net::network_refused_text(url)));
  }
  // Unmarked again: the request is made (and fails on its own terms).
  const auto made = client.get_text(url);
  ASSERT_FALSE(made);
  // The exact error depends on the system, so the test asks just that it differs from the refusal.
  EXPECT_NE(made.error(), net::network_refused_text(url));
}
