// The commands the page can call, bound to the operations that do the work.
#pragma once

#include <memory>

#include "core/deployment.hpp"
#include "platform/links.hpp"
#include "platform/process.hpp"
#include "services/links.hpp"
#include "shell/dispatcher.hpp"
#include "sync/guards.hpp"
#include "sync/launcher_folder.hpp"

// What the commands need from outside; tests replace the parts that touch the real system.
struct CommandContext {
  Deployment deployment;
  LauncherFolderLookup launcher_folder = find_launcher_folder;
  UrlOpener url_opener = platform::open_with_default_handler;
  ProcessListSource processes = platform::running_process_names;
};

CommandTable launcher_commands(std::shared_ptr<const CommandContext> context);
