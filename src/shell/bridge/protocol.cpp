/*
 * Turns page messages into calls, and answers and events into JSON texts and one script that
 * carries them back. Nothing here holds state, so each function depends only on its arguments.
 * Calls enter through read_page_call; results leave through answer_item or event_item, whose texts
 * delivery_script then wraps in batches. The address checks stand apart and decide what may load.
 */
#include "shell/bridge/protocol.hpp"

#include <charconv>

namespace bridge {

bool is_embedded_page(std::string_view uri) {
  return uri.starts_with(page_origin) && uri.size() > page_origin.size() &&
         uri[page_origin.size()] == '/';
}

NavigationDecision decide_navigation(std::string_view uri, bool same_view, bool user_gesture) {
  if (same_view && is_embedded_page(uri)) return NavigationDecision::allow;
  if (user_gesture && (uri.starts_with("https://") || uri.starts_with("http://"))) {
    return NavigationDecision::open_in_browser;
  }
  return NavigationDecision::refuse;
}

std::optional<PageCall> read_page_call(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in nullopt below.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number() ||
      !message.contains("name") || !message["name"].is_string()) {
    return std::nullopt;
  }
  PageCall call;
  call.id = message["id"];
  call.name = message["name"].get<std::string>();
  call.args = message.value("args", nlohmann::json::object());
  return call;
}

std::string channel_event_name(std::uint64_t channel) {
  return "__channel:" + std::to_string(channel);
}

std::optional<std::uint64_t> channel_of_event(std::string_view event) {
  constexpr std::string_view prefix = "__channel:";
  if (!event.starts_with(prefix)) return std::nullopt;
  event.remove_prefix(prefix.size());
  std::uint64_t channel = 0;
  const auto [end, error] = std::from_chars(event.data(), event.data() + event.size(), channel);
  // The whole rest must be digits that fit 64 bits: "__channel:7" gives 7, while "__channel:7x"
  // stops early and "__channel:" has nothing to read.
  if (error != std::errc() || end != event.data() + event.size() || event.empty()) {
    return std::nullopt;
  }
  return channel;
}

std::string answer_item(const nlohmann::json& id, const Answer& answer) {
  // Answer::json is JSON text already; it is placed as it is so members keep their order.
  return std::string("{\"kind\":\"answer\",\"id\":") + id.dump() +
         ",\"ok\":" + (answer.success ? "true" : "false") + ",\"value\":" + answer.json + "}";
}

std::string event_item(std::string_view event, std::string_view payload_json) {
  return "{\"kind\":\"event\",\"event\":" + json_string(std::string(event)) +
         ",\"payload\":" + std::string(payload_json) + "}";
}

std::string delivery_script(const std::vector<std::string>& items) {
  // Each item travels as a string so that it can cross into the page's world.
  std::string script = "(() => { const d = document; for (const s of [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) script += ',';
    // The item is JSON text already; quoting it again makes it a string literal inside the script.
    script += json_string(items[i]);
  }
  return script + "]) d.dispatchEvent(new CustomEvent('" + std::string(delivery_event) +
         "', { detail: s })); })();";
}

}  // namespace bridge
