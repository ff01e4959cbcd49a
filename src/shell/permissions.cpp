/*
 * Decides which built-in operations a page call may use. The table of components and operations is
 * flattened once into full names such as "plugin:event|listen", sorted, and kept for the life of
 * the process. A check first looks at who is calling, then searches that list for the exact name,
 * so whatever the table does not list is refused.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

// The list member does not own its strings. Here the braces that initialize the table give the
// lists the table's own lifetime; a Grant assigned from a temporary list would be left dangling.
struct Grant {
  const char* component;
  std::initializer_list<const char*> operations;
};

// The shell's read-only queries, events, images, menus, paths, resources, tray and webview
// queries, every operation of the updater and of process control, and five window actions.
const Grant grants[] = {
    {"app",
     {"bundle_type", "identifier", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "show",
      "theme",
      "title",
      "unminimize"}},
};

std::vector<std::string> build_granted() {
  std::vector<std::string> names;
  for (const Grant& g : grants) {
    for (const char* op : g.operations)
      names.push_back(std::string("plugin:") + g.component + "|" + op);
  }
  // The binary search in builtin_allowed() needs this order, so entries may be added to the table
  // in any place.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Splits "plugin:window|close" into "window" and "close". A name without the prefix or without a
// bar gives none. Only the first bar divides, so "plugin:a|b|c" yields "a" and "b|c"; empty parts
// are not rejected here.
std::optional<BuiltinName> split_builtin_name(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return BuiltinName{name.substr(0, bar), name.substr(bar + 1)};
}

const std::vector<std::string>& granted_builtin_operations() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together.
  static const std::vector<std::string> names = build_granted();
  return names;
}

bool builtin_allowed(std::string_view name, const BuiltinCaller& caller) {
  // Both conditions must hold before the name is even looked at: another window, or a page that is
  // not the embedded one, gets no built-in operation.
  if (caller.window_label != "main" || !caller.from_embedded_page) return false;
  const auto& names = granted_builtin_operations();
  // The whole name must match, case included: "plugin:window|close" is found,
  // "plugin:window|Close" is not.
  return std::binary_search(names.begin(), names.end(), name);
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}
