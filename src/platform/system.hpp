// Facts about the running process and the files it sees, and the system's description of an
// error. Every platform topic builds on these.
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

}  // namespace platform
