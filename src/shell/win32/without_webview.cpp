// The Windows build made without the WebView2 SDK: no window can be made, so a start without
// --headless stops the way a missing webview runtime does.
#include "shell/window_backend.hpp"

void prepare_window_system() {}

Outcome<std::unique_ptr<Backend>> make_window_backend(const AppContext&, const WindowOptions&) {
  return failure("aucun moteur WebView2 n'est disponible");
}
