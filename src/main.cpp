// Process entry: assembles the shell, builds the application context on its own thread, then
// hands the first thread to the window's event loop (or, in test builds given --headless, to the
// JSON-lines loop on standard input).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment.hpp"
#include "net/thread_rules.hpp"
#include "platform/self_update.hpp"
#include "platform/thread.hpp"
#include "services/player_settings.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge/page_bridge.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/page_calls.hpp"
#include "shell/task_runner.hpp"
#include "shell/window_backend.hpp"
#if LAUNCHER_TEST_HOOKS
#include "shell/headless/headless_backend.hpp"
#endif

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal_stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(fatal_exit_status);
}

struct StartOptions {
  WindowOptions window;
  bool headless = false;
};

StartOptions read_options(int argc, char** argv) {
  StartOptions options;
  for (int i = 1; i < argc; ++i) options.window.arguments.emplace_back(argv[i]);
#if LAUNCHER_TEST_HOOKS
  for (const std::string& argument : options.window.arguments) {
    if (argument == "--automation") options.window.automation = true;
    if (argument == "--headless") options.headless = true;
  }
#endif
  return options;
}

#if LAUNCHER_TEST_HOOKS
// Test builds record the addresses the page asks to open in the file named by
// LAUNCHER_TEST_URL_LOG, as the window does for links, so tests never start a browser.
void record_opened_urls(CommandContext& commands) {
  const char* log = std::getenv("LAUNCHER_TEST_URL_LOG");
  if (!log || !*log) return;
  commands.url_opener = [path = std::string(log)](const std::string& url) -> Outcome<void> {
    std::ofstream out(path, std::ios::app);
    out << url << '\n';
    if (!out.flush()) return failure("cannot write " + path);
    return {};
  };
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A self-update handed over on the command line (Windows) ends here.
  if (const auto status = platform::finish_launcher_update()) return *status;
  prepare_window_system();
  const StartOptions options = read_options(argc, argv);
  const Deployment deployment = deployment_from_build();
  // The one pool of workers: every long call runs there, and it is joined before the process ends.
  auto pool = std::make_shared<TaskRunner>();

  auto commands = std::make_shared<CommandContext>();
  commands->deployment = deployment;
  // The player's cap from the last run; a missing or broken file is no limit.
  commands->settings_file = player_settings_file(product_info().identifier);
  apply_stored_download_limit(*commands);
#if LAUNCHER_TEST_HOOKS
  record_opened_urls(*commands);
#endif
  std::optional<Dispatcher> dispatcher;
  try {
    dispatcher.emplace(launcher_commands(commands), pool);
  } catch (const std::invalid_argument& e) {
    fatal_stop(context_failed_text + std::string(e.what()));
  }

  std::optional<AppContext> context;
  const bool ran = platform::run_on_thread_with_stack(context_thread_stack, [&] {
    try {
      // The launcher's own update shares the player's cap with the client's downloads.
      auto budget = std::shared_ptr<net::RateBudget>(commands->download_control,
                                                     &commands->download_control->budget());
      auto built = build_app_context(embedded_assets(), embedded_window_icon(), deployment, pool,
                                     std::move(budget));
      if (!built) fatal_stop(context_failed_text + built.error());
      context = std::move(*built);
    } catch (const std::exception& e) {
      fatal_stop(context_failed_text + std::string(e.what()));
    }
  });
  if (!ran) fatal_stop(thread_creation_failed_text);
  const auto calls = std::make_shared<const PageCalls>(std::move(*dispatcher), context->components);

#if LAUNCHER_TEST_HOOKS
  if (options.headless) {
    return headless::run(*calls, *pool, {options.window.arguments}, stdin, stdout);
  }
#endif

  // The window's thread never waits on the network: the HTTP client refuses it here.
  const net::NoNetworkOnThisThread no_network;
  auto backend = make_window_backend(*context, options.window);
  if (!backend) fatal_stop(backend_launch_failed_text + backend.error());
  auto bridge = std::make_shared<bridge::PageBridge>(**backend, *context, calls);
  auto status = (*backend)->run(*bridge);
  // Running calls end at their next event (the page is gone); then the backend can go.
  pool->join();
  if (!status) fatal_stop(backend_launch_failed_text + status.error());
  return *status;
}
