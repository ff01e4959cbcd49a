// Where one page call goes: built-in operations ("plugin:...") to the shell's components under
// the permission set, the commands to the dispatcher, anything else is not found.
#pragma once

#include <memory>
#include <string_view>

#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/builtin_operations.hpp"
#include "shell/dispatcher.hpp"
#include "shell/task_runner.hpp"

class PageCalls {
 public:
  PageCalls(Dispatcher dispatcher, std::shared_ptr<const BuiltinContext> components);

  // Answers the call exactly once through `responder`, now or from a worker.
  void handle(std::string_view name, const nlohmann::json& args, Responder responder,
              const std::shared_ptr<AppHandle>& app, WindowHost& window) const;

 private:
  Dispatcher dispatcher_;
  std::shared_ptr<const BuiltinContext> components_;
};
