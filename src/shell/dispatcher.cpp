#include "shell/dispatcher.hpp"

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

}  // namespace

Outcome<std::string> string_argument(const nlohmann::json& args, std::string_view key,
                                     std::string_view command) {
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!args.is_object() || !args.contains(key)) {
    return failure(prefix + "command " + std::string(command) + " missing required key " +
                   std::string(key));
  }
  const auto& value = args.at(std::string(key));
  if (!value.is_string()) {
    return failure(prefix + "invalid type: " + type_description(value) + ", expected a string");
  }
  return value.get<std::string>();
}

Outcome<void> check_command_table(const CommandTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& command = table[i];
    if (command.thread == CommandThread::window && command.network) {
      return failure("la commande " + command.name +
                     " parle au réseau et ne peut pas tourner sur le fil de la fenêtre");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].name == command.name) return failure("commande en double: " + command.name);
    }
  }
  return {};
}

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<TaskRunner> runner)
    : table_(std::move(table)), runner_(std::move(runner)) {
  if (auto checked = check_command_table(table_); !checked) {
    throw std::invalid_argument(checked.error());
  }
}

bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, Responder responder,
                          std::shared_ptr<AppHandle> app) const {
  for (const Command& command : table_) {
    if (command.name != name) continue;
    for (const std::string& key : command.string_arguments) {
      if (auto value = string_argument(args, key, command.name); !value) {
        responder(encode_outcome(failure(value.error())));
        return true;
      }
    }
    if (command.thread == CommandThread::window) {
      responder(encode_outcome(command.run(args, app)));
      return true;
    }
    runner_->spawn(
        command.worker_failure_prefix, [run = command.run, args, app]() { return run(args, app); },
        std::move(responder));
    return true;
  }
  return false;
}
