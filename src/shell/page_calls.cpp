/*
 * Joins the built-in operations to the command table, checks built-in names against the permission
 * set, and turns a dispatch that finds no entry into an error answer.
 */
#include "shell/page_calls.hpp"

#include <utility>

#include "shell/permissions.hpp"

PageCalls::PageCalls(Dispatcher dispatcher, std::shared_ptr<const BuiltinContext> components)
    : dispatcher_(std::move(dispatcher)) {
  dispatcher_.add(builtin_operations(std::move(components)));
}

void PageCalls::handle(std::string_view name, const nlohmann::json& args, Responder responder,
                       const std::shared_ptr<AppHandle>& app, WindowHost& window) const {
  const bool builtin = is_builtin_call(name);
  if (builtin && !builtin_allowed(name)) {
    responder({false, json_string(not_allowed_text(name))});
    return;
  }
  // dispatch() drops an unhandled call's responder, so keep a way to answer it.
  auto shared = std::make_shared<Responder>(std::move(responder));
  const bool handled = dispatcher_.dispatch(
      name, args, [shared](Answer answer) { (*shared)(std::move(answer)); }, app, &window);
  if (handled) return;
  // A built-in name that gets here has been granted and only lacks a table entry; other names are
  // unknown commands.
  const std::string text =
      builtin ? unavailable_operation_text(name) : command_not_found_text(name);
  (*shared)({false, json_string(text)});
}
