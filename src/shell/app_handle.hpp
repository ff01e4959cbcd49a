// The shell's handle to the running application, valid on any thread. Long commands use it to
// send events to the page; nothing below the shell knows what a webview is.
#pragma once

#include <string>
#include <string_view>

#include "core/outcome.hpp"

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers a named event whose payload is JSON text; events reach the page in the order
  // emitted, whatever thread emits them.
  virtual Outcome<void> emit(std::string_view event, std::string payload_json) = 0;
  // Opens the web inspector where the build allows it; does nothing otherwise.
  virtual void open_devtools() {}
};
