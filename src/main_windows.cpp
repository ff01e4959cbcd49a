// Process entry of the Windows executable: the same start-up as on Linux (context built on its
// own thread with an 8 MiB stack). The WebView2 window does not exist yet, so running the shell
// fails the way a missing webview runtime does: a fatal stop with status 101, no window.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "core/deployment.hpp"
#include "platform/platform.hpp"
#include "shell/app_context.hpp"

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
constexpr const char* no_webview_text = "aucun moteur WebView2 n'est disponible";

[[noreturn]] void fatal_stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(fatal_exit_status);
}

}  // namespace

int main() {
  if (const auto status = platform::finish_launcher_update()) return *status;
  const Deployment deployment = deployment_from_build();
  std::optional<AppContext> context;
  const bool ran = platform::run_on_thread_with_stack(context_thread_stack, [&] {
    try {
      auto built = build_app_context(embedded_assets(), embedded_window_icon(), deployment);
      if (!built) fatal_stop(context_failed_text + built.error());
      context = std::move(*built);
    } catch (const std::exception& e) {
      fatal_stop(context_failed_text + std::string(e.what()));
    }
  });
  if (!ran) fatal_stop(thread_creation_failed_text);
  fatal_stop(std::string(backend_launch_failed_text) + no_webview_text);
}
