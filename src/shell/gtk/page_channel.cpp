/*
 * Queues messages for the page under one mutex and hands them over in batches from a GLib idle
 * callback. Answers and events are wrapped as JSON text and go through push(), which schedules
 * drain(). That empties the queue, drops answers meant for an earlier page and passes the rest to
 * the sink.
 */
#include "shell/gtk/page_channel.hpp"

#include <utility>
#include <vector>

#include "core/json.hpp"
#include "shell/gtk/injected_scripts.hpp"

namespace gtk_shell {

std::string delivery_script(const std::vector<std::string>& items) {
  // Each item travels as a string so that it can cross into the page's world.
  std::string script = "(() => { const d = document; for (const s of [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) script += ',';
    // Quoting the JSON text once more makes it a JavaScript string literal: {"a":1} becomes
    // "{\"a\":1}", so the event's detail is text, not an object.
    script += json_string(items[i]);
  }
  return script + std::string("]) d.dispatchEvent(new CustomEvent('") + delivery_event +
         "', { detail: s })); })();";
}

void PageChannel::attach(PageSink sink) { sink_ = std::move(sink); }

void PageChannel::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  sink_ = nullptr;
  items_.clear();
}

void PageChannel::answer(std::uint64_t page, const nlohmann::json& call_id, const Answer& answer) {
  // Answer::json is JSON text already; it is placed as it is so members keep their order.
  push({page, std::string("{\"kind\":\"answer\",\"id\":") + call_id.dump() +
                  ",\"ok\":" + (answer.success ? "true" : "false") + ",\"value\":" + answer.json +
                  "}"});
}

Outcome<void> PageChannel::event(std::string_view name, const std::string& payload_json) {
  // The payload is pasted as it is into the message below, so malformed text would spoil the whole
  // item.
  if (!nlohmann::json::accept(payload_json)) {
    return failure("payload of event " + std::string(name) + " is not JSON");
  }
  {
    std::lock_guard lock(mutex_);
    if (detached_) return failure("the window is closed");
  }
  // Page 0 equals no real page number, as page_ starts at 1, so drain() keeps the event across a
  // page change.
  push({0, "{\"kind\":\"event\",\"event\":" + json_string(name) + ",\"payload\":" + payload_json +
               "}"});
  return {};
}

void PageChannel::push(Item item) {
  std::lock_guard lock(mutex_);
  if (detached_) return;
  items_.push_back(std::move(item));
  // A drain already waiting takes this item too: three quick pushes cost one callback.
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // The shared pointer on the heap keeps the channel alive until GLib removes the source and runs
  // the deleter.
  auto* keep = new std::shared_ptr<PageChannel>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT, &PageChannel::drain, keep,
      [](void* data) { delete static_cast<std::shared_ptr<PageChannel>*>(data); });
}

int PageChannel::drain(void* data) {
  PageChannel& self = **static_cast<std::shared_ptr<PageChannel>*>(data);
  std::deque<Item> items;
  {
    std::lock_guard lock(self.mutex_);
    items.swap(self.items_);
    // Cleared under the same lock as the swap: a push that comes later schedules a new drain, so
    // its item is not left waiting.
    self.drain_scheduled_ = false;
  }
  if (!self.sink_) return G_SOURCE_REMOVE;
  const std::uint64_t current = self.page();
  std::vector<std::string> batch;
  for (Item& item : items) {
    if (item.page == 0 || item.page == current) batch.push_back(std::move(item.json));
  }
  if (!batch.empty()) self.sink_(batch);
  return G_SOURCE_REMOVE;
}

Outcome<void> GtkAppHandle::emit(std::string_view event, std::string payload_json) {
  return channel_->event(event, payload_json);
}

void GtkAppHandle::open_devtools() {
#if LAUNCHER_TEST_HOOKS
  auto* keep = new std::shared_ptr<GtkAppHandle>(shared_from_this());
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](void* data) -> int {
        GtkAppHandle& self = **static_cast<std::shared_ptr<GtkAppHandle>*>(data);
        if (self.view_) webkit_web_inspector_show(webkit_web_view_get_inspector(self.view_));
        return G_SOURCE_REMOVE;
      },
      keep, [](void* data) { delete static_cast<std::shared_ptr<GtkAppHandle>*>(data); });
#endif
}

}  // namespace gtk_shell
