#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.hpp"

namespace platform {

namespace {
std::string last_error() { return error_text(std::error_code(errno, std::system_category())); }

Outcome<std::size_t> read_from(std::intptr_t handle, std::span<char> buffer) {
  if (handle < 0) return failure(error_text(std::make_error_code(std::errc::bad_file_descriptor)));
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure(last_error());
  }
}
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
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Outcome<std::size_t> OutputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

Outcome<void> OutputFile::write_all(std::string_view bytes) {
  if (handle_ < 0) return failure(error_text(std::make_error_code(std::errc::bad_file_descriptor)));
  const int fd = static_cast<int>(handle_);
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

Outcome<void> OutputFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // Linux releases the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return failure(last_error());
  return {};
}

Outcome<InputFile> InputFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(last_error());
  // Read once from start to end: the system may read ahead generously.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return InputFile(fd);
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Outcome<std::size_t> InputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

}  // namespace platform
