// The permission set: which built-in operations ("plugin:{component}|{operation}") the page of
// the `main` window may call. The ten launcher commands are not listed here; they are always
// allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct BuiltinName {
  std::string_view component;
  std::string_view operation;
};

// Splits "plugin:window|minimize"; none when the name has not that form.
std::optional<BuiltinName> split_builtin_name(std::string_view name);

// Every granted operation as the page names it, "plugin:{component}|{operation}".
const std::vector<std::string>& granted_builtin_operations();

// Who calls: only the `main` window showing the embedded page is granted anything.
struct BuiltinCaller {
  std::string_view window_label = "main";
  bool from_embedded_page = true;
};

bool builtin_allowed(std::string_view name, const BuiltinCaller& caller = {});

// "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view name);
