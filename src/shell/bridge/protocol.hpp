// The page protocol, the same for every backend: how the page's bridge script names a call, how
// answers and events travel back to it, and which documents may call at all.
//
// Page -> back end: one JSON text per call, {"id": N, "name": "...", "args": {...}}. A function
// among the page's arguments travels as {"__channel": M}; the messages of that channel are
// events named "__channel:M".
// Back end -> page: a batch of JSON texts handed to the page's bridge by delivery_script(), each
//   {"kind":"answer","id":N,"ok":true|false,"value":VALUE} or
//   {"kind":"event","event":"NAME","payload":PAYLOAD},
// VALUE and PAYLOAD being placed as the JSON text they were made as, so members keep their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/answer.hpp"
#include "shell/backend.hpp"

namespace bridge {

inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_origin = "app://localhost";
// The isolated script world that alone can post to the back end (webview backends).
inline constexpr std::string_view bridge_world = "vortelund-bridge";
inline constexpr std::string_view call_handler = "launcherCall";
inline constexpr std::string_view drag_handler = "launcherDrag";
// The DOM event that carries one answer or event from the bridge's world to the page's.
inline constexpr std::string_view delivery_event = "__launcher:deliver";

// The scripts injected at document start into the top frame of the embedded page, embedded at
// build time from src/shell/bridge/scripts/.
// bridge_world.js runs in the isolated world: forwards calls, reports the drag-region state.
std::string_view bridge_world_script();
// page_world.js runs in the page's world: defines window.__launcher; media_source.js plays the
// page's own MP4 videos through Media Source Extensions.
std::string_view page_world_script();

// True for an address of the embedded page: "app://localhost/" followed by anything.
bool is_embedded_page(std::string_view uri);

// The navigation rule: the embedded page loads; a link the player followed (user gesture, http or
// https) opens in the browser; nothing else leaves the page.
NavigationDecision decide_navigation(std::string_view uri, bool same_view, bool user_gesture);

struct PageCall {
  nlohmann::json id;  // a number, echoed as it came
  std::string name;
  nlohmann::json args;  // an object; {} when the page sent none
};

// None for a message that is not a call (the bridge drops it silently).
std::optional<PageCall> read_page_call(std::string_view text);

// "__channel:7" <-> 7.
std::string channel_event_name(std::uint64_t channel);
std::optional<std::uint64_t> channel_of_event(std::string_view event);

// The JSON texts of one answer and of one event, as the page's bridge reads them. The payload must
// be JSON text already.
std::string answer_item(const nlohmann::json& id, const Answer& answer);
std::string event_item(std::string_view event, std::string_view payload_json);

// The script that hands `items` to the page's bridge, evaluated in the bridge's world.
std::string delivery_script(const std::vector<std::string>& items);

}  // namespace bridge
