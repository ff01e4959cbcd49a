// The table of page operations and its dispatcher. Every call the page makes, a launcher command
// ("check_client") or a built-in operation ("plugin:window|minimize"), is one entry: its name, the
// thread it runs on, whether it talks to the network, its argument rules and its handler. One page
// call becomes one answer: the entry is found by its exact name, its arguments are checked, then
// it runs on the calling (window) thread or is handed to the worker pool.
//
// The window thread never waits on the network: an entry that talks to the server must run on a
// worker, and the table is refused otherwise (the window thread is also marked, so that the HTTP
// client refuses it, net/thread_rules.hpp).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "shell/app_handle.hpp"
#include "shell/backend.hpp"
#include "shell/task_runner.hpp"

enum class CommandThread {
  window,  // short work that touches no network: answered before dispatch returns
  worker,  // long or network work: the worker pool answers it later
};

// What an argument rule accepts under its key.
enum class ArgumentKind {
  string,            // required, a JSON string
  unsigned_integer,  // required, an integer of 0 or more (resource ids)
  channel,           // required, the page's callback as the bridge turned it: {"__channel": N}
  optional_int32,    // absent, or an integer that fits a 32-bit signed value (exit codes)
};

struct ArgumentRule {
  ArgumentRule(const char* key, ArgumentKind kind = ArgumentKind::string,
               std::string failure_text = {})
      : key(key), kind(kind), failure_text(std::move(failure_text)) {}
  ArgumentRule(std::string key, ArgumentKind kind = ArgumentKind::string,
               std::string failure_text = {})
      : key(std::move(key)), kind(kind), failure_text(std::move(failure_text)) {}
  std::string key;
  ArgumentKind kind = ArgumentKind::string;
  // The answer when the rule does not hold (the key missing or its value wrong): a French text
  // for the player, for the launcher's own settings. Empty: the shell's argument failure.
  std::string failure_text;
};

// One page call as its handler sees it. The references live until the handler returns.
struct PageCall {
  const nlohmann::json& args;
  const std::shared_ptr<AppHandle>& app;
  WindowHost* window = nullptr;  // none for callers without a window (tests, tools)
};

// A handler takes the whole call, or only its arguments and the application handle, which is
// all that a launcher command needs.
class OperationHandler {
 public:
  OperationHandler() = default;
  template <class F>
    requires std::is_invocable_r_v<Outcome<JsonRecord>, F&, const PageCall&>
  OperationHandler(F f) : run_(std::move(f)) {}
  template <class F>
    requires std::is_invocable_r_v<Outcome<JsonRecord>, F&, const nlohmann::json&,
                                   const std::shared_ptr<AppHandle>&>
  OperationHandler(F f)
      : run_([f = std::move(f)](const PageCall& call) mutable { return f(call.args, call.app); }) {}

  Outcome<JsonRecord> operator()(const PageCall& call) const { return run_(call); }
  Outcome<JsonRecord> operator()(const nlohmann::json& args,
                                 const std::shared_ptr<AppHandle>& app) const {
    return run_({args, app, nullptr});
  }

 private:
  std::function<Outcome<JsonRecord>(const PageCall&)> run_;
};

// One page operation.
struct Command {
  std::string name;
  CommandThread thread = CommandThread::window;
  // Worker entries only: put before the description of a failed worker.
  std::string worker_failure_prefix;
  // Reads only the argument keys it needs, once the rules below hold. A worker entry runs this
  // on its worker thread.
  OperationHandler run;
  // True when the entry may send a request to the server (or any other host).
  bool network = false;
  // Checked in order before the handler runs; the first that fails is the answer. Other keys
  // are ignored.
  std::vector<ArgumentRule> arguments = {};
  // The call is answered (null) once its arguments hold and before the handler runs: the
  // handler may end the process, and the page must not wait for an answer that never comes.
  bool answers_before_running = false;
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

// Checks one rule; `command` is the name the failure text gives the call (a built-in operation is
// named by its operation alone, "download", as the page's own library names it).
Outcome<void> check_argument(const nlohmann::json& args, const ArgumentRule& rule,
                             std::string_view command);

class Dispatcher {
 public:
  // Throws std::invalid_argument when check_command_table refuses the table: a table that could
  // freeze the window is a programming fault, stopped at start-up.
  Dispatcher(CommandTable table, std::shared_ptr<TaskRunner> runner);

  // Adds entries to the table, under the same check (and the same exception).
  void add(CommandTable entries);

  // True when the call was answered or its task started; false for an unknown name, which the
  // caller answers. Never blocks on a long operation. `window` is handed to the handlers that act
  // on the window or the process.
  bool dispatch(std::string_view name, const nlohmann::json& args, Responder responder,
                std::shared_ptr<AppHandle> app, WindowHost* window = nullptr) const;

 private:
  CommandTable table_;
  std::shared_ptr<TaskRunner> runner_;
};
