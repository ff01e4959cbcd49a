// Operating-system facts the launcher needs. One implementation per system (posix*.cpp,
// windows*.cpp); nothing outside this folder includes a system header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/outcome.hpp"

namespace platform {

// Full path of the running executable; the failure is the system's description.
Outcome<std::filesystem::path> current_executable();

struct FileMetadata {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};

// Metadata of a path, following links; none when it cannot be read for any reason.
std::optional<FileMetadata> metadata(const std::filesystem::path& path);

// The system's description of an error, in the form shown to the player.
std::string error_text(const std::error_code& error);

// --- Game launch ---

// Starts `program` without arguments in `working_directory`, with this process's environment
// and standard streams, and lets it go at once: no handle is kept, nothing waits for it, and it
// never lingers as this process's zombie. Where the system cannot execute the program itself (a
// Windows program on Linux), it is run through `wine` found on PATH, with the program's path as
// its one argument. The failure is the system's description.
Outcome<void> start_detached(const std::filesystem::path& program,
                             const std::filesystem::path& working_directory);

// --- Outside links ---

// Hands `url`, unaltered and as one argument, to the desktop's handler for its scheme, and returns
// once the handler has started. Opens whatever it is given: callers decide what may be opened.
// The failure is the system's description.
Outcome<void> open_with_default_handler(const std::string& url);

}  // namespace platform
