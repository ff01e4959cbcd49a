/*
 * Implements a movable output file over a raw descriptor, with -1 in `handle_` meaning that
 * nothing is owned. Moving and closing both take the descriptor out with std::exchange, so it is
 * closed only once. The destructor discards a close error, so a caller who needs it must call
 * close() first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.hpp"

namespace platform {

namespace {
std::string last_error() { return error_text(std::error_code(errno, std::system_category())); }
}  // namespace

Outcome<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(last_error());
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this check, assigning a file to itself would close it.
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Outcome<void> OutputFile::write_all(std::string_view bytes) {
  if (handle_ < 0) return failure(error_text(std::make_error_code(std::errc::bad_file_descriptor)));
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(last_error());
    }
    // write may accept only part: if it takes 4 of 10 bytes, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Outcome<void> OutputFile::close() {
  // Closing again, or closing a moved-from file, succeeds and does nothing.
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // Linux releases the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return failure(last_error());
  return {};
}

}  // namespace platform
