// Scripts the shell injects into the top frame of the embedded page.
#pragma once

namespace gtk_shell {

// Name of the isolated script world that alone can post to the back end.
inline constexpr const char* bridge_world = "vortelund-bridge";
inline constexpr const char* call_handler = "launcherCall";
inline constexpr const char* drag_handler = "launcherDrag";
// DOM event that carries one answer or event from the back end to the page world.
inline constexpr const char* delivery_event = "__launcher:deliver";

// Runs in the isolated world: forwards calls, reports the drag-region state.
extern const char* const bridge_world_script;
// Runs in the page's world: defines window.__launcher and feeds same-origin MP4 videos through
// Media Source Extensions.
extern const char* const page_world_script;

}  // namespace gtk_shell
