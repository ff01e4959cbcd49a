// The portable half of every webview backend: reads the page's calls, routes them through the
// page calls (commands and built-in operations), and carries answers and events back to the page
// in order, from any thread, through the backend's UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/answer.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/backend.hpp"
#include "shell/bridge/protocol.hpp"
#include "shell/page_calls.hpp"

namespace bridge {

// The road from the back end to the page of a webview: answers and events from any thread,
// handed to the page in batches on the UI thread, in the order they were sent.
class ScriptOutput : public std::enable_shared_from_this<ScriptOutput> {
 public:
  explicit ScriptOutput(Backend& backend) : backend_(backend) {}

  // UI thread: a new document was committed; answers to calls of the earlier one are dropped.
  void new_page() { page_.fetch_add(1); }
  std::uint64_t page() const { return page_.load(); }
  // No answer or event is delivered after this; emitting fails.
  void detach();

  // Any thread.
  void answer(std::uint64_t page, const nlohmann::json& call_id, const Answer& answer);
  Outcome<void> event(std::string_view name, std::string_view payload_json);

 private:
  struct Item {
    std::uint64_t page = 0;  // 0: for whichever page is shown
    std::string json;
  };
  void push(Item item);
  void drain();

  Backend& backend_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool drain_scheduled_ = false;
  bool detached_ = false;
  std::atomic<std::uint64_t> page_{1};
};

class PageBridge final : public PageHost,
                         public AppHandle,
                         public std::enable_shared_from_this<PageBridge> {
 public:
  PageBridge(Backend& backend, const AppContext& context, std::shared_ptr<const PageCalls> calls);

  // PageHost
  void page_message(std::string_view document_uri, std::string_view text) override;
  void drag_region(bool over) override { over_drag_region_ = over; }
  void page_committed() override;
  PageResource serve(std::string_view uri) const override;
  bool resource_is_large(std::string_view uri) const override;
  NavigationDecision decide_navigation(std::string_view uri, bool same_view,
                                       bool user_gesture) const override;
  bool wants_window_drag() const override { return over_drag_region_; }
  void detach() override;

  // AppHandle
  Outcome<void> emit(std::string_view event, std::string payload_json) override;
  void open_devtools() override;

 private:
  Backend& backend_;
  const AppContext& context_;
  std::shared_ptr<const PageCalls> calls_;
  std::shared_ptr<ScriptOutput> output_;
  bool over_drag_region_ = false;  // UI thread only
};

// The answer to a request for `uri` on the page's origin: the asset table's file, with the page's
// content security policy on HTML; 404 with the reason for another host or a missing file.
PageResource serve_page_resource(const AssetTable& assets, std::string_view uri,
                                 const std::string& content_security_policy);
bool page_resource_is_large(const AssetTable& assets, std::string_view uri);

}  // namespace bridge
