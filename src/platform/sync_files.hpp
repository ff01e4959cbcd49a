// Whole-file reads and writes and the size probes of client file synchronisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace platform {

// The whole content of a file; the failure is the system's description.
Outcome<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes` in one go; the failure is the system's
// description.
Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The two file probes below take a path already in the system's native form, so that planning
// can size many thousands of files without building a path object for each.

// The length that the file system's metadata gives (links followed); none when it cannot be read.
std::optional<std::uint64_t> metadata_size_at(const std::filesystem::path::value_type* native_path);

// Opens the file for reading while others may read, write and delete it, and gives its end
// position; none when it cannot be opened or sought.
std::optional<std::uint64_t> end_position_at(const std::filesystem::path::value_type* native_path);

}  // namespace platform
