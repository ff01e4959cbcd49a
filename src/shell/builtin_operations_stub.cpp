// TEMPORARY until the built-in operations land: refuses every built-in operation. Delete this
// file when builtin_operations.cpp exists.
#include "shell/builtin_operations.hpp"

bool is_builtin_call(std::string_view name) { return name.starts_with("plugin:"); }

void call_builtin(std::string_view name, const nlohmann::json&, Responder responder,
                  std::shared_ptr<AppHandle>, WindowHost&, std::shared_ptr<const BuiltinContext>) {
  responder({false, json_string("Command " + std::string(name) + " not allowed by ACL")});
}
