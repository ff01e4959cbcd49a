#include "shell/commands.hpp"

#include "services/client_status.hpp"
#include "services/game_launch.hpp"
#include "services/links.hpp"
#include "services/news.hpp"
#include "services/update_check.hpp"
#include "sync/procedures.hpp"

namespace {

template <class T>
Outcome<JsonRecord> as_json(const Outcome<T>& outcome) {
  if (!outcome) return failure(outcome.error());
  return to_json(*outcome);
}

Outcome<JsonRecord> as_null(const Outcome<void>& outcome) {
  if (!outcome) return failure(outcome.error());
  return JsonRecord();
}

// Install and update report their progress to the page through the application handle.
Outcome<JsonRecord> run_procedure(const CommandContext& ctx, const std::shared_ptr<AppHandle>& app,
                                  Outcome<void> (*procedure)(const ProcedureInputs&)) {
  if (!app) return failure("Fenêtre du launcher indisponible");
  AppProgressSink progress(*app);
  return as_null(procedure({ctx.deployment, ctx.launcher_folder, progress, ctx.processes}));
}

}  // namespace

CommandTable launcher_commands(std::shared_ptr<const CommandContext> ctx) {
  using Args = const nlohmann::json&;
  using App = const std::shared_ptr<AppHandle>&;
  const auto sync = CommandKind::synchronous;
  const auto long_running = CommandKind::long_running;
  return {
      {"open_url", sync, "",
       [ctx](Args args, App) -> Outcome<JsonRecord> {
         auto url = string_argument(args, "url", "open_url");
         if (!url) return failure(url.error());
         return as_null(open_url(*url, ctx->url_opener));
       }},
      {"read_news", long_running, "Erreur thread récupération actualités: ",
       [ctx](Args, App) -> Outcome<JsonRecord> {
         auto text = read_news(ctx->deployment);
         if (!text) return failure(text.error());
         return JsonRecord(*text);
       }},
      {"launch_game", sync, "",
       [ctx](Args, App) { return as_null(launch_game(ctx->launcher_folder)); }},
      {"check_client", sync, "",
       [ctx](Args, App) { return as_json(check_client(ctx->launcher_folder)); }},
      {"check_updates", long_running, "Erreur thread check updates: ",
       [ctx](Args, App) -> Outcome<JsonRecord> {
         auto due = check_updates(ctx->launcher_folder, ctx->deployment);
         if (!due) return failure(due.error());
         return JsonRecord(*due);
       }},
      {"update_client", long_running, "Erreur thread update client: ",
       [ctx](Args, App app) { return run_procedure(*ctx, app, update_client); }},
      {"open_devtools", sync, "",
       [](Args, App app) -> Outcome<JsonRecord> {
         if (app) app->open_devtools();
         return JsonRecord();
       }},
      {"install_client", long_running, "Erreur thread installation: ",
       [ctx](Args, App app) { return run_procedure(*ctx, app, install_client); }},
      {"get_update_details", sync, "",
       [ctx](Args, App) {
         return as_json(get_update_details(ctx->launcher_folder, ctx->deployment));
       }},
      {"get_manifest_debug", sync, "",
       [ctx](Args, App) {
         return as_json(get_manifest_debug(ctx->launcher_folder, ctx->deployment));
       }},
  };
}
