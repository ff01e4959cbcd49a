// The command table and its dispatcher: for each page command, its handler, the thread it runs
// on and its argument rules. One page call becomes one answer: the command is found by its exact
// name, its arguments are checked, then it runs on the calling (window) thread or is handed to
// the worker pool.
//
// The window thread never waits on the network: an entry that talks to the server must run on a
// worker, and the table is refused otherwise (the window thread is also marked, so that the HTTP
// client refuses it, net/thread_rules.hpp).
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

enum class CommandThread {
  window,  // short work that touches no network: answered before dispatch returns
  worker,  // long or network work: the worker pool answers it later
};

struct Command {
  std::string name;
  CommandThread thread = CommandThread::window;
  // Worker commands only: put before the description of a failed worker.
  std::string worker_failure_prefix;
  // Reads only the argument keys it needs, once the rules below hold. A worker command runs this
  // on its worker thread.
  std::function<Outcome<JsonRecord>(const nlohmann::json& args,
                                    const std::shared_ptr<AppHandle>& app)>
      run;
  // True when the command may send a request to the server (or any other host).
  bool network = false;
  // Argument rules: keys that must hold a string. Other keys are ignored.
  std::vector<std::string> string_arguments = {};
};

using CommandTable = std::vector<Command>;

// Fails, naming the entry, when a window-thread entry talks to the network or a name appears
// twice.
Outcome<void> check_command_table(const CommandTable& table);

// "Command {name} not found": the shell's answer when dispatch reports a call as not handled.
std::string command_not_found_text(std::string_view name);

// Reads a string argument; the failure is the shell's argument failure text.
Outcome<std::string> string_argument(const nlohmann::json& args, std::string_view key,
                                     std::string_view command);

class Dispatcher {
 public:
  // Throws std::invalid_argument when check_command_table refuses the table: a table that could
  // freeze the window is a programming fault, stopped at start-up.
  Dispatcher(CommandTable table, std::shared_ptr<TaskRunner> runner);

  // True when the call was answered or its task started; false for an unknown name, which the
  // caller answers with command_not_found_text. Never blocks on a long command.
  bool dispatch(std::string_view name, const nlohmann::json& args, Responder responder,
                std::shared_ptr<AppHandle> app) const;

 private:
  CommandTable table_;
  std::shared_ptr<TaskRunner> runner_;
};
