// The launcher's window on Windows: the Win32 backend made from the application context, with
// the WebView2 engine and the system's browser and process start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "shell/app_context.hpp"
#include "shell/backend.hpp"

namespace win32_shell {

struct Options {
  // The process's arguments after the program name, handed on by a restart.
  std::vector<std::string> arguments;
};

// The backend for `context`'s window. Fails when the per-user data folder cannot be named; a
// missing or failing WebView2 runtime shows later, as the failure of run().
Outcome<std::unique_ptr<Backend>> make_backend(const AppContext& context, const Options& options);

}  // namespace win32_shell
