// The Linux build's window: GTK 3 and WebKitGTK.
#include "shell/window_backend.hpp"

#include "shell/gtk/gtk_backend.hpp"

// A fatal GLib error (a web process that cannot start) must end the process with the fatal
// status instead of a crash, whenever it comes.
void prepare_window_system() { gtk_shell::install_fatal_log_writer(); }

Outcome<std::unique_ptr<Backend>> make_window_backend(const AppContext& context,
                                                      const WindowOptions& options) {
  return gtk_shell::make_backend(context, {options.automation, options.arguments});
}
