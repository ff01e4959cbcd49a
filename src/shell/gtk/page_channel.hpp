// The one road from the back end to the page: answers and events from any thread, delivered on
// the GTK main thread in the order they were sent.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/task_runner.hpp"

namespace gtk_shell {

// Each item is the JSON text of one answer or event, for the page's bridge.
using PageSink = std::function<void(const std::vector<std::string>& items)>;

// The script that hands `items` to the page's bridge, run in the bridge's world.
std::string delivery_script(const std::vector<std::string>& items);

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // Main thread: where batches go from now on, until detach().
  void attach(PageSink sink);
  void detach();
  // A new document was committed: answers to calls of the earlier one are dropped.
  void new_page() { page_.fetch_add(1); }
  std::uint64_t page() const { return page_.load(); }

  // Any thread.
  void answer(std::uint64_t page, const nlohmann::json& call_id, const Answer& answer);
  Outcome<void> event(std::string_view name, const std::string& payload_json);

 private:
  struct Item {
    std::uint64_t page = 0;  // 0: for whichever page is shown
    std::string json;
  };
  void push(Item item);
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<Item> items_;
  bool drain_scheduled_ = false;
  bool detached_ = false;
  PageSink sink_;  // main thread only
  std::atomic<std::uint64_t> page_{1};
};

// The handle long commands keep: emit() goes through the channel; the devtools open on the main
// thread in builds with test hooks.
class GtkAppHandle : public AppHandle, public std::enable_shared_from_this<GtkAppHandle> {
 public:
  GtkAppHandle(std::shared_ptr<PageChannel> channel, WebKitWebView* view)
      : channel_(std::move(channel)), view_(view) {}
  Outcome<void> emit(std::string_view event, std::string payload_json) override;
  void open_devtools() override;
  void forget_view() { view_ = nullptr; }

 private:
  std::shared_ptr<PageChannel> channel_;
  WebKitWebView* view_;  // main thread only
};

}  // namespace gtk_shell
