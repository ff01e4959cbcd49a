// The launcher's own update, handed to the system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/outcome.hpp"

namespace platform {

// What the process does once an update has been handed to the system.
enum class UpdateHandOff {
  restart,            // the new executable is in place; the page restarts the launcher
  process_must_exit,  // an installer runs and replaces the launcher; end at once with status 0
};

// Puts verified update bytes in place. Linux: the bytes are the new launcher executable and
// replace the running one (see replace_executable). Windows: the bytes are the new launcher
// executable too; it is written beside the running one under a temporary name and started with
// the system's "open" action, and takes the launcher's name once this process has ended (see
// finish_launcher_update).
Outcome<UpdateHandOff> install_launcher_update(std::string_view bytes,
                                               std::string_view artifact_name);

// Called first at start: when the command line hands over a self-update (Windows), finishes or
// discards it and gives the status with which this process must end at once; none for a normal
// start. Linux: always none.
std::optional<int> finish_launcher_update();

// Writes `bytes` to a new file beside `target`, makes it executable, flushes it to disk and
// renames it over `target`, so `target` is either the old file or the whole new one. A failure
// leaves `target` unchanged and no temporary file behind.
Outcome<void> replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace platform
