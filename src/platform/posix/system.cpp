#include "platform/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

Outcome<std::filesystem::path> current_executable() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return failure(error_text(std::error_code(errno, std::system_category())));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string text(buffer.data(), static_cast<std::size_t>(n));
      // Once a self-update has renamed the new executable over the running one, the kernel
      // reports the old image as "<path> (deleted)"; the path itself names the new launcher.
      constexpr std::string_view deleted = " (deleted)";
      if (text.ends_with(deleted)) {
        std::string without = text.substr(0, text.size() - deleted.size());
        struct stat st {};
        if (::stat(without.c_str(), &st) == 0) text = std::move(without);
      }
      return std::filesystem::path(text);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<FileMetadata> metadata(const std::filesystem::path& path) {
  struct stat st {};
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
