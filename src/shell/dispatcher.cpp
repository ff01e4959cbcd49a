/*
 * Finds the table entry for a named call, checks the call's JSON arguments against that entry's
 * rules, and sends one encoded answer through the responder. The table is checked as a whole
 * whenever entries are added, so dispatch can rely on unique names and on network entries being
 * off the window thread. Window entries run before dispatch returns; worker entries go to the task
 * runner together with the responder. Argument failures are built as text by the helpers in the
 * unnamed namespace, where an empty expectation means the value is acceptable.
 */
#include "shell/dispatcher.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

std::string type_description(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string args_prefix(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// JSON integers come in two storage types: unsigned, which the parser uses for values of 0 or
// more, and signed, which a value built in C++ from an int has. Both are accepted as long as the
// number is not negative.
bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The unsigned case comes first because is_number_integer is also true for unsigned values:
// 18446744073709551615 read as int64 would become -1 and pass the range test. 2147483647 is
// accepted, 2147483648 is not.
bool fits_int32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()};
  }
  return value.is_number_integer() &&
         value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
         value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
}

// What the value must be, as the failure text says it; empty when `value` is acceptable.
std::string expected_of(const nlohmann::json& value, ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::string:
      return value.is_string() ? "" : "a string";
    case ArgumentKind::unsigned_integer:
      return is_non_negative_integer(value) ? "" : "a non-negative integer";
    case ArgumentKind::channel:
      // The order matters: contains needs an object to find the key, and at throws when the key is
      // missing.
      return value.is_object() && value.contains("__channel") &&
                     is_non_negative_integer(value.at("__channel"))
                 ? ""
                 : "a channel";
    case ArgumentKind::optional_int32:
      return fits_int32(value) ? "" : "i32";
  }
  return "a value";
}

// The name a built-in operation's failure texts give it: "plugin:updater|download" is "download".
std::string_view argument_owner(std::string_view name) {
  if (!name.starts_with("plugin:")) return name;
  const auto bar = name.find('|');
  // For "plugin:updater|download" the bar is at index 14, so the result starts at 15. The view
  // points into the caller's string and must not outlive it.
  return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

}  // namespace

Outcome<void> check_argument(const nlohmann::json& args, const ArgumentRule& rule,
                             std::string_view command) {
  // Arguments that are not an object count as having no keys: they satisfy an optional rule and
  // fail a required one.
  const bool present = args.is_object() && args.contains(rule.key);
  if (!present) {
    // Only absence is optional. A key present with null goes on to fits_int32 and fails with
    // "invalid type: null, expected i32".
    if (rule.kind == ArgumentKind::optional_int32) return {};
    if (!rule.failure_text.empty()) return failure(rule.failure_text);
    return failure(args_prefix(rule.key, command) + "command " + std::string(command) +
                   " missing required key " + rule.key);
  }
  const auto& value = args.at(rule.key);
  const std::string expected = expected_of(value, rule.kind);
  if (expected.empty()) return {};
  if (!rule.failure_text.empty()) return failure(rule.failure_text);
  // Strings keep the page library's own wording of the type; the others show the value.
  const std::string found =
      rule.kind == ArgumentKind::string ? type_description(value) : value.dump();
  // A string rule given 5 ends in "invalid type: integer `5`, expected a string"; an unsigned rule
  // given -1 ends in "invalid type: -1, expected a non-negative integer".
  return failure(args_prefix(rule.key, command) + "invalid type: " + found + ", expected " +
                 expected);
}

Outcome<std::string> string_argument(const nlohmann::json& args, std::string_view key,
                                     std::string_view command) {
  if (auto checked = check_argument(args, ArgumentRule(std::string(key)), command); !checked) {
    return failure(checked.error());
  }
  // The default rule kind is string, so the check above has already proved that the key exists and
  // holds a string; neither at nor get can throw here.
  return args.at(std::string(key)).get<std::string>();
}

Outcome<void> check_command_table(const CommandTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& command = table[i];
    if (command.thread == CommandThread::window && command.network) {
      return failure("la commande " + command.name +
                     " parle au réseau et ne peut pas tourner sur le fil de la fenêtre");
    }
    // Comparing with earlier entries only is enough to meet each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].name == command.name) return failure("commande en double: " + command.name);
    }
  }
  return {};
}

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<TaskRunner> runner)
    : runner_(std::move(runner)) {
  add(std::move(table));
}

void Dispatcher::add(CommandTable entries) {
  // Works on a copy, so a refused addition throws with table_ unchanged. dispatch holds a
  // reference into table_, so entries must not be added while a call is being dispatched.
  CommandTable joined = table_;
  for (Command& entry : entries) joined.push_back(std::move(entry));
  if (auto checked = check_command_table(joined); !checked) {
    throw std::invalid_argument(checked.error());
  }
  table_ = std::move(joined);
}

bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, Responder responder,
                          std::shared_ptr<AppHandle> app, WindowHost* window) const {
  for (const Command& command : table_) {
    if (command.name != name) continue;
    for (const ArgumentRule& rule : command.arguments) {
      if (auto checked = check_argument(args, rule, argument_owner(command.name)); !checked) {
        // A refused argument is still an answered call. Returning false here would make the caller
        // answer a second time.
        responder(encode_outcome(failure(checked.error())));
        return true;
      }
    }
    if (command.answers_before_running) {
      responder(encode_outcome(JsonRecord(nullptr)));
      // The one answer has been given, so a responder that does nothing takes its place and
      // swallows the handler's outcome on either thread.
      responder = [](Answer) {};
    }
    if (command.thread == CommandThread::window) {
      auto outcome = command.run(PageCall{args, app, window});
      responder(encode_outcome(outcome));
      return true;
    }
    // The task may run after dispatch has returned, so the closure owns copies of the handler, the
    // arguments and the application handle, and PageCall refers to those copies. The window is a
    // plain pointer and must outlive the task.
    runner_->spawn(
        command.worker_failure_prefix,
        [run = command.run, args, app, window]() {
          return run(PageCall{args, app, window});
        },
        std::move(responder));
    return true;
  }
  return false;
}
