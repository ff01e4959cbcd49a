// Other processes: the list of those running, the game started and let go, the launcher started
// anew.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace platform {

// Names under which the running processes show up (image names, and on POSIX also the first
// argument, which is where a wine-run Windows program shows its path). The failure is the
// system's description of why the list cannot be taken.
Outcome<std::vector<std::string>> running_process_names();

// Starts `program` without arguments in `working_directory`, with this process's environment
// and standard streams, and lets it go at once: no handle is kept, nothing waits for it, and it
// never lingers as this process's zombie. Where the system cannot execute the program itself (a
// Windows program on Linux), it is run through `wine` found on PATH, with the program's path as
// its one argument. The failure is the system's description.
Outcome<void> start_detached(const std::filesystem::path& program,
                             const std::filesystem::path& working_directory);

// Starts the running executable anew with `arguments` (those after the program's name), this
// process's environment and standard streams, and lets it go: a restart. The path names whatever
// file is there now, so a replaced executable starts in its new form.
Outcome<void> start_again(const std::vector<std::string>& arguments);

}  // namespace platform
