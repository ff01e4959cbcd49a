#include <windows.h>

#include "platform/free_space.hpp"
#include "platform/system.hpp"
#include "platform/windows/native.hpp"

namespace platform {

Outcome<std::uint64_t> free_space(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  // The caller's share: a disk quota counts, as it does for the writes that follow.
  if (!::GetDiskFreeSpaceExW(system_path(folder).c_str(), &available, nullptr, nullptr)) {
    return failure(last_error());
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace platform
