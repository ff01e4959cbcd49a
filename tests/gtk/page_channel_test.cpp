/*
 * Covers the channel that takes events and command answers from worker threads to the page through
 * the default GLib main context. Recorder attaches a handler that keeps and parses each delivered
 * text. A test posts with event() or answer(), pumps the context with run_loop(), and looks at the
 * recorded items only after that.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/gtk/page_channel.hpp"

using gtk_shell::PageChannel;

namespace {

struct Recorder {
  std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
  std::vector<nlohmann::ordered_json> items;
  std::vector<std::string> texts;
  std::thread::id main = std::this_thread::get_id();
  bool off_main_thread = false;

  Recorder() {
    // The handler captures this, so a copied Recorder would still record into the one it was
    // copied from.
    channel->attach([this](const std::vector<std::string>& batch) {
      if (std::this_thread::get_id() != main) off_main_thread = true;
      for (const auto& text : batch) {
        texts.push_back(text);
        items.push_back(nlohmann::ordered_json::parse(text));
      }
    });
  }
  // Never blocks: it returns as soon as nothing is pending. Senders must have posted everything
  // before it runs, or their late messages are missed.
  void run_loop() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
};

}  // namespace

TEST(PageChannel, DeliversFromAnyThreadOnTheMainThreadInEachSendersOrder) {
  Recorder r;
  constexpr int senders = 4, per_sender = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < per_sender; ++i) {
        // A failed ASSERT here leaves only this thread's lambda, so its answer is skipped and the
        // size check below fails too.
        ASSERT_TRUE(r.channel->event("install-progress",
                                     "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}"));
      }
      // A call's answer comes after the messages its worker sent before answering.
      r.channel->answer(r.channel->page(), t, {true, "{\"b\":1,\"a\":[2]}"});
    });
  }
  for (auto& thread : threads) thread.join();
  r.run_loop();

  EXPECT_FALSE(r.off_main_thread);
  // Each sender posts 250 events and one answer: 4 * 251 = 1004 items.
  ASSERT_EQ(r.items.size(), static_cast<std::size_t>(senders * (per_sender + 1)));
  std::map<int, int> next;
  for (std::size_t k = 0; k < r.items.size(); ++k) {
    const auto& item = r.items[k];
    if (item["kind"] == "event") {
      EXPECT_EQ(item["event"], "install-progress");
      const int t = item["payload"]["t"], i = item["payload"]["i"];
      // Order is checked per sender, as different senders may interleave freely. A new map entry
      // starts at 0.
      EXPECT_EQ(i, next[t]++) << "sender " << t;
    } else {
      const int t = item["id"];
      EXPECT_EQ(next[t], per_sender) << "answer of sender " << t << " came before its events";
      // The answer's JSON text is passed on as it is: member order survives.
      EXPECT_NE(r.texts[k].find("\"ok\":true,\"value\":{\"b\":1,\"a\":[2]}"), std::string::npos);
    }
  }
}

TEST(PageChannel, AnswersMeantForAnEarlierPageAreDropped) {
  Recorder r;
  const auto before = r.channel->page();
  // Posted while its page is still current but not yet delivered when new_page() runs, so it must
  // be dropped like answer 2.
  r.channel->answer(before, 1, {true, "null"});
  r.channel->new_page();
  r.channel->answer(before, 2, {false, "\"trop tard\""});
  ASSERT_TRUE(r.channel->event("install-progress", "{}"));
  r.channel->answer(r.channel->page(), 3, {false, "\"Command x not found\""});
  r.run_loop();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0]["kind"], "event");
  EXPECT_EQ(r.items[1]["id"], 3);
  EXPECT_EQ(r.items[1]["ok"], false);
  EXPECT_EQ(r.items[1]["value"], "Command x not found");
}

TEST(PageChannel, RefusesPayloadsThatAreNotJsonAndEventsAfterTheWindowCloses) {
  Recorder r;
  EXPECT_FALSE(r.channel->event("install-progress", "{\"percent\":"));
  EXPECT_FALSE(r.channel->event("install-progress", ""));
  r.channel->detach();
  EXPECT_FALSE(r.channel->event("install-progress", "{}"));
  r.run_loop();
  EXPECT_TRUE(r.items.empty());
}

TEST(PageChannel, DeliveryScriptCarriesEachItemAsOneString) {
  const std::string script = gtk_shell::delivery_script({"{\"a\":\"</script>\\u2028\"}", "1"});
  // The item's own quotes and backslashes are escaped once more, and the second item stays the
  // string "1", not a number.
  EXPECT_NE(script.find("[\"{\\\"a\\\":\\\"</script>\\\\u2028\\\"}\",\"1\"]"), std::string::npos) << script;
  EXPECT_NE(script.find("__launcher:deliver"), std::string::npos);
}
