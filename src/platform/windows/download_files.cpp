// Windows: the file a download writes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/download_files.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/system.hpp"
#include "platform/windows/native.hpp"

namespace platform {

namespace {

// Reads at the handle's current position and advances it by the count returned, which may be less
// than the buffer holds.
Outcome<std::size_t> read_from(const OwnedHandle& handle, std::span<char> buffer) {
  if (!handle.valid())
    return failure(error_text(std::error_code(ERROR_INVALID_HANDLE, std::system_category())));
  // ReadFile takes a 32-bit count. Without the 1 GiB cap, a 4 GiB buffer would be cast to 0 and
  // the empty read would look like the end of the file.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD read = 0;
  if (!::ReadFile(native(handle), buffer.data(), chunk, &read, nullptr)) {
    return failure(last_error());
  }
  return static_cast<std::size_t>(read);
}

}  // namespace

Outcome<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Others may read the file and the game's tools may look at it while it grows; nobody else
  // writes into it.
  const HANDLE file =
      ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null.
  if (file == INVALID_HANDLE_VALUE) return failure(last_error());
  return OutputFile(owned(file));
}

Outcome<std::size_t> OutputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

Outcome<void> OutputFile::write_all(std::string_view bytes) {
  if (!handle_.valid())
    return failure(error_text(std::error_code(ERROR_INVALID_HANDLE, std::system_category())));
  // The qualifier is needed: a plain write_all here would find this member function, which hides
  // the namespace's function of that name.
  return platform::write_all(native(handle_), bytes);
}

namespace {

// Splits a 64-bit offset into the two 32-bit halves that OVERLAPPED carries: 0x100000005 gives
// Offset 5 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

// The file is opened without FILE_FLAG_OVERLAPPED, so each WriteFile finishes before it returns,
// and it also moves the file position. A later write at the current position therefore continues
// after these bytes, not where it stood before.
Outcome<void> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!handle_.valid())
    return failure(error_text(std::error_code(ERROR_INVALID_HANDLE, std::system_category())));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // Built anew each round because the offset moves with the data: 3 GiB written at offset 0 go
    // out as 1 GiB pieces at 0, 1 GiB and 2 GiB, provided each write is complete.
    OVERLAPPED where = at_offset(offset);
    DWORD written = 0;
    if (!::WriteFile(native(handle_), bytes.data(), chunk, &written, &where)) {
      return failure(last_error());
    }
    bytes.remove_prefix(written);
    offset += written;
  }
  return {};
}

Outcome<std::size_t> OutputFile::read_at(std::uint64_t offset, std::span<char> buffer) {
  if (!handle_.valid())
    return failure(error_text(std::error_code(ERROR_INVALID_HANDLE, std::system_category())));
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  OVERLAPPED where = at_offset(offset);
  DWORD read = 0;
  if (!::ReadFile(native(handle_), buffer.data(), chunk, &read, &where)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return failure(last_error());
  }
  return static_cast<std::size_t>(read);
}

Outcome<void> OutputFile::close() {
  if (!handle_.close()) return failure(last_error());
  return {};
}

// The file must already exist, since OPEN_EXISTING creates nothing. The sequential-scan flag is a
// hint to the system's cache for reading from front to back.
Outcome<InputFile> InputFile::open(const std::filesystem::path& path) {
  // The game or the player's tools may have the file open; reading alongside them is fine.
  const HANDLE file = ::CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure(last_error());
  return InputFile(owned(file));
}

// Successive calls walk through the file; for a non-empty buffer, a count of 0 marks its end,
// while a short count does not.
Outcome<std::size_t> InputFile::read_some(std::span<char> buffer) {
  return read_from(handle_, buffer);
}

}  // namespace platform
