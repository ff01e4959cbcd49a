/*
 * Finds the running program, reads basic file facts, and gives system errors the one wording the
 * other POSIX files reuse.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"

namespace platform {

Outcome<std::filesystem::path> current_executable() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return failure(error_text(std::error_code(errno, std::system_category())));
    // readlink cuts a long path silently and adds no terminator, so a full buffer counts as
    // truncated: 256 bytes in 256 means another try with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<FileMetadata> metadata(const std::filesystem::path& path) {
  struct stat st {};
  // Follows links, so a dangling link gives nullopt like any other failure.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileMetadata m;
  m.is_directory = S_ISDIR(st.st_mode);
  m.is_regular = S_ISREG(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  return m;
}

std::string error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace platform
