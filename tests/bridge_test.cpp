// The portable page bridge, without a window: a stand-in backend whose UI thread is the test's
// thread, running posted work when the test turns its loop.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/bridge/page_bridge.hpp"
#include "shell/bridge/protocol.hpp"
#include "shell/commands.hpp"
#include "support/temp_folder.hpp"


namespace {

class FakeBackend final : public Backend {
 public:
  void run_on_ui_thread(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  void evaluate_script(const std::string& script) override {
    if (std::this_thread::get_id() != ui_) off_ui_thread = true;
    scripts.push_back(script);
  }
  void start_window_drag() override {}
  Outcome<int> run(PageHost&) override { return 0; }
  Outcome<void> minimize() override { return {}; }
  Outcome<void> close() override { return {}; }
  void restart() override {}
  void exit(int) override {}

  void run_loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }

  // The items of every delivery script evaluated so far, in order, as the page reads them.
  std::vector<std::string> delivered() const {
    std::vector<std::string> items;
    for (const std::string& script : scripts) {
      const auto begin = script.find('[');
      const auto end = script.rfind(']');
      for (const auto& item : nlohmann::json::parse(script.substr(begin, end - begin + 1))) {
        items.push_back(item.get<std::string>());
      }
    }
    return items;
  }

  std::vector<std::string> scripts;
  bool off_ui_thread = false;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::thread::id ui_ = std::this_thread::get_id();
};

}  // namespace

TEST(ScriptOutput, DeliversFromAnyThreadOnTheUiThreadInEachSendersOrder) {
  FakeBackend backend;
  auto output = std::make_shared<bridge::ScriptOutput>(backend);
  constexpr int senders = 4, per_sender = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&output, t] {
      for (int i = 0; i < per_sender; ++i) {
        ASSERT_TRUE(output->event("install-progress", "{\"t\":" + std::to_string(t) +
                                                          ",\"i\":" + std::to_string(i) + "}"));
      }
      // A call's answer comes after the messages its worker sent before answering.
      output->answer(output->page(), t, {true, "{\"b\":1,\"a\":[2]}"});
    });
  }
  for (auto& thread : threads) thread.join();
  backend.run_loop();

  EXPECT_FALSE(backend.off_ui_thread);
  const auto texts = backend.delivered();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(senders * (per_sender + 1)));
  std::map<int, int> next;
  for (const std::string& text : texts) {
    const auto item = nlohmann::json::parse(text);
    if (item["kind"] == "event") {
      const int t = item["payload"]["t"], i = item["payload"]["i"];
      EXPECT_EQ(i, next[t]++) << "sender " << t;
    } else {
      const int t = item["id"];
      EXPECT_EQ(next[t], per_sender) << "answer of sender " << t << " came before its events";
      // The answer's JSON text is passed on as it is: member order survives.
      EXPECT_NE(text.find("\"ok\":true,\"value\":{\"b\":1,\"a\":[2]}"), std::string::npos);
    }
  }
}

TEST(ScriptOutput, DropsAnswersForAnEarlierPageAndEverythingAfterDetach) {
  FakeBackend backend;
  auto output = std::make_shared<bridge::ScriptOutput>(backend);
  const auto before = output->page();
  output->answer(before, 1, {true, "null"});
  output->new_page();
  output->answer(before, 2, {false, "\"trop tard\""});
  ASSERT_TRUE(output->event("install-progress", "{}"));
  output->answer(output->page(), 3, {false, "\"Command x not found\""});
  EXPECT_FALSE(output->event("install-progress", "{\"percent\":"));
  backend.run_loop();
  EXPECT_EQ(backend.delivered(),
            (std::vector<std::string>{
                R"({"kind":"event","event":"install-progress","payload":{}})",
                R"({"kind":"answer","id":3,"ok":false,"value":"Command x not found"})"}));

  output->detach();
  EXPECT_FALSE(output->event("install-progress", "{}"));
  output->answer(output->page(), 4, {true, "null"});
  backend.run_loop();
  EXPECT_EQ(backend.delivered().size(), 2u);
}

TEST(BridgeProtocol, ReadsOnlyWellFormedCalls) {
  const auto call = bridge::read_page_call(R"({"id":7,"name":"open_url","args":{"url":"x"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->name, "open_url");
  EXPECT_EQ(call->args, nlohmann::json({{"url", "x"}}));
  EXPECT_EQ(bridge::read_page_call(R"({"id":1,"name":"check_client"})")->args,
            nlohmann::json::object());
  for (const char* bad : {"", "[1]", R"({"name":"x"})", R"({"id":"1","name":"x"})",
                          R"({"id":1,"name":5})", R"({"id":1})", "{\"id\":1,"}) {
    EXPECT_FALSE(bridge::read_page_call(bad)) << bad;
  }
}

TEST(BridgeProtocol, ChannelNamesNavigationAndDelivery) {
  EXPECT_EQ(bridge::channel_event_name(12), "__channel:12");
  EXPECT_EQ(bridge::channel_of_event("__channel:12"), 12u);
  for (const char* other : {"__channel:", "__channel:1x", "__channel:-1", "install-progress"}) {
    EXPECT_FALSE(bridge::channel_of_event(other)) << other;
  }

  struct Case {
    const char* uri;
    bool same_view, gesture;
    NavigationDecision expected;
  };
  for (const Case& c : std::vector<Case>{
           {"app://localhost/index.html", true, false, NavigationDecision::allow},
           {"app://localhost/", true, true, NavigationDecision::allow},
           {"app://localhost", true, false, NavigationDecision::refuse},
           {"app://localhost.evil/", true, false, NavigationDecision::refuse},
           {"app://localhost/index.html", false, false, NavigationDecision::refuse},
           {"https://vortelund.example/vote", true, true, NavigationDecision::open_in_browser},
           {"http://vortelund.example/", false, true, NavigationDecision::open_in_browser},
           {"https://vortelund.example/vote", true, false, NavigationDecision::refuse},
           {"file:///etc/passwd", true, true, NavigationDecision::refuse},
           {"javascript:alert(1)", true, true, NavigationDecision::refuse},
       }) {
    EXPECT_EQ(bridge::decide_navigation(c.uri, c.same_view, c.gesture), c.expected) << c.uri;
  }

  // Each item travels as one string, whatever it holds.
  const std::string script = bridge::delivery_script({"{\"a\":\"</script>\\u2028\"}", "1"});
  EXPECT_NE(script.find("[\"{\\\"a\\\":\\\"</script>\\\\u2028\\\"}\",\"1\"]"), std::string::npos)
      << script;
  EXPECT_NE(script.find("__launcher:deliver"), std::string::npos);
}

TEST(BridgeProtocol, InjectedScriptsAreTheFilesOfTheTree) {
  EXPECT_NE(bridge::bridge_world_script().find("launcherCall"), std::string_view::npos);
  EXPECT_NE(bridge::page_world_script().find("'__launcher'"), std::string_view::npos);
  EXPECT_NE(bridge::page_world_script().find("MediaSource"), std::string_view::npos);
}

TEST(PageBridge, AnswersCallsOfTheEmbeddedPageOnlyAndEndsWithTheWindow) {
  TempFolder folder;
  folder.write("WTF/Config.wtf", "");
  auto commands = std::make_shared<CommandContext>();
  commands->launcher_folder = [p = folder.path()]() -> Outcome<std::filesystem::path> { return p; };
  auto pool = std::make_shared<TaskRunner>();
  auto calls = std::make_shared<const PageCalls>(Dispatcher(launcher_commands(commands), pool),
                                                 std::make_shared<BuiltinContext>());
  FakeBackend backend;
  AppContext context;
  auto page = std::make_shared<bridge::PageBridge>(backend, context, calls);

  const std::string call = R"({"id":5,"name":"check_client","args":{}})";
  page->page_message("https://elsewhere.example/", call);
  page->page_message("app://localhost.evil/", call);
  page->page_message("app://localhost/index.html", "not json");
  backend.run_loop();
  EXPECT_TRUE(backend.scripts.empty());

  page->page_message("app://localhost/index.html", call);
  page->page_message("app://localhost/index.html", R"({"id":6,"name":"nope"})");
  backend.run_loop();
  const auto items = backend.delivered();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(
      items[0].starts_with(R"({"kind":"answer","id":5,"ok":true,"value":{"installed":true)"))
      << items[0];
  EXPECT_EQ(items[1], R"({"kind":"answer","id":6,"ok":false,"value":"Command nope not found"})");

  page->detach();
  EXPECT_FALSE(page->emit("install-progress", "{}"));
}
