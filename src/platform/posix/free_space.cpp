#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "platform/free_space.hpp"
#include "platform/posix/native.hpp"

namespace platform {

Outcome<std::uint64_t> free_space(const std::filesystem::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) {
    return failure(error_text(std::error_code(errno, std::system_category())));
  }
  // f_bavail, not f_bfree: the blocks kept for root are not the player's.
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace platform
