#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/native.hpp"

namespace platform {

FolderLock::FolderLock(FolderLock&& other) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&& other) noexcept = default;
FolderLock::~FolderLock() = default;

// flock on the folder itself: no lock file is left in the player's folder, and each open
// description is its own holder, so two procedures of one process exclude each other too.
Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(error_text(std::error_code(errno, std::system_category())));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FolderLock>();
    return failure(error_text(std::error_code(err, std::system_category())));
  }
  FolderLock lock;
  lock.handle_ = OwnedHandle(fd);
  return std::optional<FolderLock>(std::move(lock));
}

}  // namespace platform
