// Turns one page call into one answer: finds the command by its exact name, runs synchronous
// commands on the calling (UI) thread and hands long ones to the task runner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "shell/app_handle.hpp"
#include "shell/task_runner.hpp"

enum class CommandKind { synchronous, long_running };

struct Command {
  std::string name;
  CommandKind kind = CommandKind::synchronous;
  // Long commands only: put before the description of a failed worker.
  std::string worker_failure_prefix;
  // Reads only the argument keys it needs. A long command runs this on its worker thread.
  std::function<Outcome<JsonRecord>(const nlohmann::json& args, const std::shared_ptr<AppHandle>& app)>
      run;
};

using CommandTable = std::vector<Command>;

// "Command {name} not found": the shell's answer when dispatch reports a call as not handled.
std::string command_not_found_text(std::string_view name);

// Reads a string argument; the failure is the shell's argument failure text.
Outcome<std::string> string_argument(const nlohmann::json& args, std::string_view key,
                                     std::string_view command);

class Dispatcher {
 public:
  Dispatcher(CommandTable table, std::shared_ptr<TaskRunner> runner);

  // True when the call was answered or its task started; false for an unknown name, which the
  // caller answers with command_not_found_text. Never blocks on a long command.
  bool dispatch(std::string_view name, const nlohmann::json& args, Responder responder,
                std::shared_ptr<AppHandle> app) const;

 private:
  CommandTable table_;
  std::shared_ptr<TaskRunner> runner_;
};
