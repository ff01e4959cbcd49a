#include "shell/page_calls.hpp"

#include <utility>

PageCalls::PageCalls(Dispatcher dispatcher, std::shared_ptr<const BuiltinContext> components)
    : dispatcher_(std::move(dispatcher)), components_(std::move(components)) {}

void PageCalls::handle(std::string_view name, const nlohmann::json& args, Responder responder,
                       const std::shared_ptr<AppHandle>& app, WindowHost& window) const {
  if (is_builtin_call(name)) {
    call_builtin(name, args, std::move(responder), app, window, components_);
    return;
  }
  // dispatch() drops an unhandled call's responder, so keep a way to answer it.
  auto shared = std::make_shared<Responder>(std::move(responder));
  const bool handled = dispatcher_.dispatch(
      name, args, [shared](Answer answer) { (*shared)(std::move(answer)); }, app);
  if (!handled) (*shared)({false, json_string(command_not_found_text(name))});
}
