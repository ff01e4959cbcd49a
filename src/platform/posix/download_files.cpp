/*
 * Reads and writes files through owned descriptors, turning failed system calls into error text.
 * The sequential calls move the descriptor's shared position, while write_at and read_at carry
 * their own offset and leave it alone. A read may fill only part of the buffer; zero for a
 * non-empty buffer means end of file.
 */
#include "platform/download_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/native.hpp"

namespace platform {

namespace {

Outcome<std::size_t> read_from(const OwnedHandle& handle, std::span<char> buffer) {
  if (!handle.valid()) return failure(errno_text(EBADF));
  for (;;) {
    const ssize_t n = ::read(descriptor(handle), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure(last_error());
  }
}

}  // namespace

// Empties a file that already exists. The descriptor is write-only; reading back needs a file from
// create_new_below or open_existing_below, which open it for both.
Outcome<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(last_error());
  return OutputFile(OwnedHandle(fd));
}

Outcome<std::size_t> OutputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

Outcome<void> OutputFile::write_all(std::string_view bytes) {
  if (!handle_.valid()) return failure(errno_text(EBADF));
  return platform::write_all(descriptor(handle_), bytes);
}

Outcome<void> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!handle_.valid()) return failure(errno_text(EBADF));
  while (!bytes.empty()) {
    const ssize_t n =
        ::pwrite(descriptor(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(last_error());
    }
    // pwrite may stop short: if 4 of 10 bytes go out at offset 100, the next turn writes the other
    // 6 at 104.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Outcome<std::size_t> OutputFile::read_at(std::uint64_t offset, std::span<char> buffer) {
  if (!handle_.valid()) return failure(errno_text(EBADF));
  for (;;) {
    const ssize_t n =
        ::pread(descriptor(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure(last_error());
  }
}

// Returns an error that shows up only at close. The handle is emptied first, so a second call
// succeeds without touching a descriptor number reused since.
Outcome<void> OutputFile::close() {
  if (!handle_.close()) return failure(last_error());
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
  return InputFile(OwnedHandle(fd));
}

Outcome<std::size_t> InputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

}  // namespace platform
