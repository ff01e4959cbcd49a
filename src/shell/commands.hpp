// The commands the page can call, bound to the operations that do the work.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/deployment.hpp"
#include "platform/links.hpp"
#include "platform/process.hpp"
#include "services/links.hpp"
#include "shell/dispatcher.hpp"
#include "sync/download_control.hpp"
#include "sync/guards.hpp"
#include "sync/launcher_folder.hpp"

// What the commands need from outside; tests replace the parts that touch the real system.
struct CommandContext {
  Deployment deployment;
  LauncherFolderLookup launcher_folder = find_launcher_folder;
  UrlOpener url_opener = platform::open_with_default_handler;
  ProcessListSource processes = platform::running_process_names;
  // The player's cap and pause: one for the life of the program, shared by every download (the
  // launcher's own update too) and the commands that set them.
  std::shared_ptr<DownloadControl> download_control = std::make_shared<DownloadControl>();
  // settings.json, where the cap is kept; the failure says why it has no place.
  Outcome<std::filesystem::path> settings_file = failure("dossier des réglages inconnu");
  // One change of the cap at a time, so the file always holds the cap in force.
  std::shared_ptr<std::mutex> settings_writes = std::make_shared<std::mutex>();
};

inline constexpr const char* download_limit_invalid_text =
    "Limite de vitesse invalide : indiquez un nombre entier d'octets par seconde (0 pour aucune "
    "limite)";

CommandTable launcher_commands(std::shared_ptr<const CommandContext> context);

// At start: the cap kept by the last run, applied to the shared budget. A missing or malformed
// file, or no known place for it, leaves no limit.
void apply_stored_download_limit(CommandContext& context);
