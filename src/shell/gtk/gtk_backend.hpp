// The Linux window backend: a GTK 3 window holding a WebKitGTK webview. Only the GTK and WebKitGTK
// calls live here; the page protocol is the portable bridge's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "shell/app_context.hpp"
#include "shell/backend.hpp"

namespace gtk_shell {

struct Options {
  // Let WebKitWebDriver drive the window (builds with test hooks only).
  bool automation = false;
  // The process's arguments after the program name, handed on by a restart.
  std::vector<std::string> arguments;
};

// First thing in main: a fatal GLib error (a web process that cannot start) ends the process
// with the fatal status instead of a crash.
void install_fatal_log_writer();

// The backend for `context`'s window. Fails when no display can be opened.
Outcome<std::unique_ptr<Backend>> make_backend(const AppContext& context, const Options& options);

}  // namespace gtk_shell
