#include "shell/commands.hpp"

#include "services/client_status.hpp"
#include "services/game_launch.hpp"
#include "services/links.hpp"
#include "services/news.hpp"
#include "services/player_settings.hpp"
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
  return as_null(procedure({.deployment = ctx.deployment,
                            .launcher_folder = ctx.launcher_folder,
                            .progress = progress,
                            .processes = ctx.processes,
                            .control = ctx.download_control.get()}));
}

// Applies the cap at once (the running download follows within its next check), then keeps it
// for the next start. A cap that could not be kept still holds until the launcher closes.
Outcome<JsonRecord> set_download_limit(const CommandContext& ctx, std::uint64_t bytes_per_second) {
  std::lock_guard lock(*ctx.settings_writes);
  ctx.download_control->budget().set_rate(bytes_per_second);
  if (!ctx.settings_file) {
    return failure("Enregistrement des réglages échoué: " + ctx.settings_file.error());
  }
  PlayerSettings settings = read_player_settings(*ctx.settings_file);
  settings.bytes_per_second = bytes_per_second;
  return as_null(save_player_settings(*ctx.settings_file, settings));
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
         return as_json(repair_client({.deployment = ctx->deployment,
                                       .launcher_folder = ctx->launcher_folder,
                                       .progress = progress,
                                       .processes = ctx->processes,
                                       .control = ctx->download_control.get()}));
       },
       network},
      // The player's cap, in bytes per second (0: no limit). Setting it writes a file: a worker.
      {"set_download_limit",
       worker,
       "Erreur thread limite de vitesse: ",
       [ctx](Args args, App) {
         return set_download_limit(*ctx, args.at("bytesPerSecond").get<std::uint64_t>());
       },
       !network,
       {{"bytesPerSecond", ArgumentKind::unsigned_integer, download_limit_invalid_text}}},
      {"get_download_limit", window, "",
       [ctx](Args, App) -> Outcome<JsonRecord> {
         return JsonRecord(ctx->download_control->budget().rate());
       },
       !network},
      // Only asks: the running download stops at its next check and fails with its own text.
      {"pause_download", window, "",
       [ctx](Args, App) -> Outcome<JsonRecord> {
         return JsonRecord(ctx->download_control->request_pause());
       },
       !network},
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

void apply_stored_download_limit(CommandContext& ctx) {
  if (!ctx.settings_file) return;
  ctx.download_control->budget().set_rate(
      read_player_settings(*ctx.settings_file).bytes_per_second);
}
