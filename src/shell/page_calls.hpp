// The one road of a page call: built-in operations ("plugin:...") pass the permission set first,
// then every call goes through the one table of page operations (the launcher commands and the
// built-in operations). A name without an entry is not found, or, for a granted built-in
// operation, not available in this launcher.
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
  // `dispatcher` holds the launcher commands; the built-in operations of `components` join its
  // table (std::invalid_argument when the joined table is refused).
  PageCalls(Dispatcher dispatcher, std::shared_ptr<const BuiltinContext> components);

  // Answers the call exactly once through `responder`, now or from a worker.
  void handle(std::string_view name, const nlohmann::json& args, Responder responder,
              const std::shared_ptr<AppHandle>& app, WindowHost& window) const;

 private:
  Dispatcher dispatcher_;
};
