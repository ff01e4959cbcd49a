#include "platform/posix/native.hpp"

#include <unistd.h>

#include <utility>

namespace platform {

bool OwnedHandle::valid() const noexcept { return get() >= 0; }

bool OwnedHandle::close() noexcept {
  if (!valid()) return true;
  const int fd = static_cast<int>(std::exchange(stored_, 0) - 1);
  // Linux releases the descriptor even when close reports an error: it is never retried, and an
  // interruption loses nothing.
  return ::close(fd) == 0 || errno == EINTR;
}

Outcome<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform
