// The install and update procedures behind install_client and update_client: each runs from
// start to end on its worker thread and either succeeds or gives one French failure text.
#pragma once

#include <filesystem>
#include <functional>

#include "core/deployment.hpp"
#include "core/outcome.hpp"
#include "platform/platform.hpp"
#include "sync/guards.hpp"
#include "sync/launcher_folder.hpp"
#include "sync/progress.hpp"

// What a procedure needs besides the server; tests replace the process list and the clock.
struct ProcedureInputs {
  const Deployment& deployment;
  const LauncherFolderLookup& launcher_folder;
  ProgressSink& progress;
  ProcessListSource processes = platform::running_process_names;
  MonotonicClock clock = monotonic_now;
  // The running launcher: no manifest may name it, or an install would replace it with bytes
  // that no launcher release key signed.
  std::function<Outcome<std::filesystem::path>()> executable = platform::current_executable;
};

inline constexpr const char* procedure_busy_text =
    "Une installation ou une mise à jour est déjà en cours dans ce dossier";

// Puts every file of the install manifest (but the root news.md) into the launcher folder, then
// stores the required and remote manifests when the server gives them.
Outcome<void> install_client(const ProcedureInputs& inputs);

// Deletes the tracked files the server dropped, downloads the tracked files that are missing or
// of another size, then stores the remote manifest it planned from.
Outcome<void> update_client(const ProcedureInputs& inputs);
