// Operating-system facts the launcher needs. One implementation per system (posix*.cpp,
// windows*.cpp); nothing outside this folder includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Start-up: runs `work` on a new thread whose stack has `stack_bytes`, and waits for it to end.
// False when no such thread can be created (the work did not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace platform
