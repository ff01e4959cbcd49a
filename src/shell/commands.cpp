#include "shell/commands.hpp"

#include "services/client_status.hpp"
#include "services/game_launch.hpp"
#include "services/links.hpp"
#include "services/news.hpp"
#include "services/update_check.hpp"
#include "shell/page_json.hpp"
#include "shell/progress_events.hpp"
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
  const auto window = CommandThread::window;
  const auto worker = CommandThread::worker;
  const bool network = true;
  return {
      // Hands the address to the desktop, which opens it: no request from here.
      {"open_url",
       window,
       "",
       [ctx](Args args, App) -> Outcome<JsonRecord> {
         return as_null(open_url(args.at("url").get<std::string>(), ctx->url_opener));
       },
       !network,
       {"url"}},
      {"read_news", worker, "Erreur thread récupération actualités: ",
       [ctx](Args, App) -> Outcome<JsonRecord> {
         auto text = read_news(ctx->deployment);
         if (!text) return failure(text.error());
         return JsonRecord(*text);
       },
       network},
      {"launch_game", window, "",
       [ctx](Args, App) { return as_null(launch_game(ctx->launcher_folder)); }, !network},
      {"check_client", window, "",
       [ctx](Args, App) { return as_json(check_client(ctx->launcher_folder)); }, !network},
      {"check_updates", worker, "Erreur thread check updates: ",
       [ctx](Args, App) -> Outcome<JsonRecord> {
         auto due = check_updates(ctx->launcher_folder, ctx->deployment);
         if (!due) return failure(due.error());
         return JsonRecord(*due);
       },
       network},
      {"update_client", worker, "Erreur thread update client: ",
       [ctx](Args, App app) { return run_procedure(*ctx, app, update_client); }, network},
      {"open_devtools", window, "",
       [](Args, App app) -> Outcome<JsonRecord> {
         if (app) app->open_devtools();
         return JsonRecord();
       },
       !network},
      {"install_client", worker, "Erreur thread installation: ",
       [ctx](Args, App app) { return run_procedure(*ctx, app, install_client); }, network},
      {"repair_client", worker, "Erreur thread réparation: ",
       [ctx](Args, App app) -> Outcome<JsonRecord> {
         if (!app) return failure("Fenêtre du launcher indisponible");
         AppProgressSink progress(*app);
         return as_json(
             repair_client({ctx->deployment, ctx->launcher_folder, progress, ctx->processes}));
       },
       network},
      // Both diagnostics fetch the remote manifest. A worker failure cannot happen in practice;
      // its text names the command.
      {"get_update_details", worker, "Erreur thread détails mise à jour: ",
       [ctx](Args, App) {
         return as_json(get_update_details(ctx->launcher_folder, ctx->deployment));
       },
       network},
      {"get_manifest_debug", worker, "Erreur thread diagnostic manifest: ",
       [ctx](Args, App) {
         return as_json(get_manifest_debug(ctx->launcher_folder, ctx->deployment));
       },
       network},
  };
}
