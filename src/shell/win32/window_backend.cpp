// The Windows build's window: Win32 and WebView2.
#include "shell/window_backend.hpp"

#include "shell/win32/win32_window.hpp"

void prepare_window_system() {}

Outcome<std::unique_ptr<Backend>> make_window_backend(const AppContext& context,
                                                      const WindowOptions& options) {
  return win32_shell::make_backend(context, {options.arguments});
}
