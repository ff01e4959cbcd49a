// The window backend of this build. Each backend folder implements these two functions (gtk/ on
// Linux, win32/ on Windows, or win32/without_webview.cpp where the Windows build has no webview
// SDK), and the program links exactly one of them: main chooses nothing itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "shell/app_context.hpp"
#include "shell/backend.hpp"

struct WindowOptions {
  // Let the webview's automation driver drive the window (builds with test hooks only).
  bool automation = false;
  // The process's arguments after the program name, handed on by a restart.
  std::vector<std::string> arguments;
};

// Called at the very start: what the window system needs in place before anything can fail.
void prepare_window_system();

// The backend for `context`'s window, or the reason none can be made.
Outcome<std::unique_ptr<Backend>> make_window_backend(const AppContext& context,
                                                      const WindowOptions& options);
