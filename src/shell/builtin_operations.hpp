// Built-in operations of the shell that the page may call as "plugin:{component}|{operation}",
// limited by the window's permission set. They are entries of the one table of page operations
// (dispatcher.hpp), beside the launcher commands.
//
// The window backend checks the caller first (permissions.hpp: only the `main` window showing the
// embedded page); PageCalls then applies the permission set to the name.
//
// Channels: an operation that reports progress to its caller (the updater's download) receives
// in its arguments a member `onEvent` holding {"__channel": N}; the page's bridge turned the
// page's callback into that number. Messages for it are sent with AppHandle::emit on the event
// named "__channel:N", in order.
#pragma once

#include <memory>
#include <string_view>

#include "core/deployment.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "shell/app_handle.hpp"
#include "shell/backend.hpp"
#include "shell/dispatcher.hpp"
#include "shell/task_runner.hpp"
#include "update/updater.hpp"

// What the built-in operations keep between calls: the resource table (update offers, by the
// `rid` handed to the page) and listener ids. Made by new_builtin_state(); one per application.
struct BuiltinState;
std::shared_ptr<BuiltinState> new_builtin_state();

struct BuiltinContext {
  Deployment deployment;
  std::string current_version;  // "1.0.0"
  std::string identifier = "com.vortelund.launcher";
  std::shared_ptr<BuiltinState> state = new_builtin_state();
  // The worker pool of the updater's operations: the application's one pool.
  std::shared_ptr<TaskRunner> runner = std::make_shared<TaskRunner>();
  // Tests replace these; empty means the real HTTPS transport and the platform's installer.
  std::shared_ptr<UpdateTransport> update_transport;
  UpdateInstaller update_installer;
  // The player's cap, which the launcher's own download honours too; none: no cap.
  std::shared_ptr<net::RateBudget> download_budget;
};

// The built-in operations this launcher implements, as entries of the table of page operations.
// A granted operation that is not here is answered with unavailable_operation_text.
CommandTable builtin_operations(std::shared_ptr<const BuiltinContext> context);

// "Opération {name} non disponible dans ce launcher".
std::string unavailable_operation_text(std::string_view name);

// True when `name` starts with "plugin:".
bool is_builtin_call(std::string_view name);

// One built-in call alone, as PageCalls answers it, on the context's worker pool: "Command {name}
// not allowed by ACL" when the permission set does not grant it, else the operation's answer.
void call_builtin(std::string_view name, const nlohmann::json& args, Responder responder,
                  std::shared_ptr<AppHandle> app, WindowHost& window,
                  std::shared_ptr<const BuiltinContext> context);
