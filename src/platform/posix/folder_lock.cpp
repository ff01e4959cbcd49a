#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/path_text.hpp"
#include "platform/posix/native.hpp"

namespace platform {

FolderLock::FolderLock(FolderLock&& other) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&& other) noexcept = default;
FolderLock::~FolderLock() = default;

// flock on a lock file in the folder, opened for writing and created readable by the player
// alone: a lock on the folder itself could be taken by anyone able to read the folder, who could
// then hold it and keep every install out. Each open description is its own holder, so two
// procedures of one process exclude each other too. The file stays: removing it while another
// process waits on it would give the two of them different files to lock.
Outcome<std::optional<FolderLock>> try_lock_folder(const std::filesystem::path& folder) {
  const auto lock_path = folder / folder_lock_name;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(error_text(std::error_code(errno, std::system_category())));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(path_text(lock_path) + ": not a regular file");
  }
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
