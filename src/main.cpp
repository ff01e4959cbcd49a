// Process entry: assembles the shell, builds the application context on its own thread, then
// hands the first thread to the window's event loop.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deployment.hpp"
#include "platform/platform.hpp"
#include "shell/app_context.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/task_runner.hpp"

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal_stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(fatal_exit_status);
}

gtk_shell::Options read_options([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  gtk_shell::Options options;
#if LAUNCHER_TEST_HOOKS
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
#endif
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_shell::install_fatal_log_writer();
  const gtk_shell::Options options = read_options(argc, argv);
  const Deployment deployment = deployment_from_build();

  auto commands = std::make_shared<CommandContext>();
  commands->deployment = deployment;
  Dispatcher dispatcher(launcher_commands(commands), std::make_shared<TaskRunner>());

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

  auto status = gtk_shell::run(*context, std::move(dispatcher), options);
  if (!status) fatal_stop(backend_launch_failed_text + status.error());
  return *status;
}
