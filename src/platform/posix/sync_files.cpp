/*
 * Reads and writes whole files with plain system calls, and measures a file's length in two
 * separate ways: from its metadata and by seeking to its end. Reading and writing report the
 * system's error text, while the two probes drop the reason and give none.
 */
#include "platform/sync_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/native.hpp"

namespace platform {

Outcome<std::string> read_whole_file(const std::filesystem::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure(last_error());
  std::string out;
  struct stat st {};
  // The size only decides how much to reserve: files under /proc report 0 yet have content, so the
  // loop below reads until end of file whatever fstat said.
  if (::fstat(descriptor(fd), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(descriptor(fd), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return failure(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return failure(last_error());
  if (auto written = write_all(descriptor(fd), bytes); !written) return written;
  // Closed explicitly because some file systems report a failed write only at close.
  if (!fd.close()) return failure(last_error());
  return {};
}

std::optional<std::uint64_t> metadata_size_at(const char* native_path) {
  struct stat st {};
  if (::stat(native_path, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> end_position_at(const char* native_path) {
  OwnedHandle fd(::open(native_path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  const off_t end = ::lseek(descriptor(fd), 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

}  // namespace platform
