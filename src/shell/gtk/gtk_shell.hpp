// The Linux window backend: GTK 3 window, WebKitGTK webview, the page's scheme and bridge.
#pragma once

#include "core/outcome.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatcher.hpp"

namespace gtk_shell {

struct Options {
  // Let WebKitWebDriver drive the window (builds with test hooks only).
  bool automation = false;
};

// First thing in main: a fatal GLib error (a web process that cannot start) ends the process
// with the fatal status instead of a crash.
void install_fatal_log_writer();

// Opens the context's window with its page and runs the event loop until the window closes or
// the page asks to exit. Gives the exit status, or a failure when the application cannot be
// started (no display) or its web process ends.
Outcome<int> run(const AppContext& context, Dispatcher dispatcher, const Options& options);

}  // namespace gtk_shell
